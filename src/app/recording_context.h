// A shell context for tests, beside the shell interface it implements: a window that only
// records what it is asked to do.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/shell.h"

namespace quillmark::app {

class RecordingContext final : public Shell {
 public:
  void WindowShow() override { ++shows; }
  void WindowHide() override { ++hides; }
  void WindowUnminimise() override {}
  void WindowMinimise() override {}
  void WindowToggleMaximise() override {}
  void WindowSetDarkTheme(bool d) override { dark = d; }
  void WindowSetBackground(uint8_t r, uint8_t g, uint8_t b, uint8_t) override {
    background = (r << 16) | (g << 8) | b;
  }
  Status SetIcons(std::string_view ico) override {
    std::lock_guard lock(mu_);
    icons.emplace_back(ico);
    if (icon_error) return Fail(*icon_error);
    return Ok();
  }
  void Emit(const std::string& name, const std::string& json) override {
    std::lock_guard lock(mu_);
    events.emplace_back(name, json);
  }
  Status ClipboardSetText(const std::string&) override { return Ok(); }
  Status OpenURL(const std::string&) override { return Ok(); }
  void Quit() override { ++quits; }

  std::vector<std::pair<std::string, std::string>> Events() {
    std::lock_guard lock(mu_);
    return events;
  }
  std::vector<std::string> Icons() {
    std::lock_guard lock(mu_);
    return icons;
  }

  std::atomic<int> shows = 0, hides = 0, quits = 0;
  std::atomic<bool> dark = true;
  std::atomic<int> background = -1;       // 0xRRGGBB once set
  std::optional<std::string> icon_error;  // set before use: SetIcons then fails with it

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<std::string> icons;
};

}  // namespace quillmark::app
