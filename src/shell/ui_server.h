// The browser shell's listener: the bridge, the host events and the interface's page on
// 127.0.0.1, for a browser or the command line holding the per-start token. It knows
// nothing of the App: every operation goes through the Caller.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillmark::shell {

class UIServer {
 public:
  // One operation: its name and its arguments (the text of a JSON array) → the text of
  // its JSON result, or an error whose message the page shows. Runs on a thread of its
  // own, so it may block (up to a minute) without holding up other requests.
  using Caller = std::function<Result<std::string>(std::string_view op, std::string_view args)>;

  struct Options {
    int port = 0;                         // 0: a free port
    std::string run_dir;                  // where ui.json goes; empty: no file
  };

  static constexpr std::string_view kCookieName = "quillmark_ui";

  static Result<std::unique_ptr<UIServer>> Start(Options options, Caller call);

  ~UIServer();
  UIServer(const UIServer&) = delete;
  UIServer& operator=(const UIServer&) = delete;

  int port() const;
  const std::string& token() const;
  // The one-time address that sets the cookie: "http://127.0.0.1:PORT/?token=TOKEN".
  std::string address() const;

  // Sends a host event ("event: NAME", "data: JSON") to every open /events stream. Any
  // thread; does nothing once closed.
  void Publish(std::string_view name, std::string_view json);

  // Removes ui.json while it still holds this server's token, ends every connection and
  // stream, and waits for the operations in flight (so never from inside the Caller).
  // Safe to call twice.
  void Close();

  struct Impl;

 private:
  explicit UIServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmark::shell
