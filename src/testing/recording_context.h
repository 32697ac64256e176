// A shell context for tests: a window that only counts what it is asked to do.
#pragma once

#include <atomic>
#include <string>

#include "app/shell.h"

namespace quillmark::testing {

class RecordingContext final : public shell::Context {
 public:
  void WindowShow() override { ++shows; }
  void WindowHide() override {}
  void WindowUnminimise() override {}
  void WindowMinimise() override {}
  void WindowToggleMaximise() override {}
  void WindowSetDarkTheme(bool) override {}
  void WindowSetBackground(uint8_t, uint8_t, uint8_t, uint8_t) override {}
  void Emit(const std::string&, const std::string&) override {}
  Status ClipboardSetText(const std::string&) override { return Ok(); }
  Status OpenURL(const std::string&) override { return Ok(); }
  void Quit() override { ++quits; }
  std::atomic<int> shows = 0, quits = 0;
};

}  // namespace quillmark::testing
