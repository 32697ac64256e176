// The browser shell's listener: the bridge, the host events and the interface's page on
// 127.0.0.1, for the command line holding the per-start token (ui.json) or a page holding
// a session it got for a one-time address. Both come in the Authorization header, never
// a cookie. It knows nothing of the App: every operation goes through the Caller.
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

  static Result<std::unique_ptr<UIServer>> Start(Options options, Caller call);

  ~UIServer();
  UIServer(const UIServer&) = delete;
  UIServer& operator=(const UIServer&) = delete;

  int port() const;
  // The command line's bearer token, in ui.json only.
  const std::string& token() const;
  // "http://127.0.0.1:PORT/", which opens nothing by itself.
  std::string address() const;
  // "http://127.0.0.1:PORT/?token=CODE": the page at this address trades CODE once for a
  // session of its own (POST /session); the address opens nothing after that. Any thread.
  Result<std::string> OneTimeAddress();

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
