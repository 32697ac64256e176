// The one way into the App from outside its process: every shell (the window's page, the
// browser interface, the command line) calls operations by name through here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillmark::app {

class App;

class Bridge {
 public:
  explicit Bridge(App& app) : app_(app) {}

  // The operation names, in a fixed order.
  static std::vector<std::string> Operations();

  // Calls one operation. args: a JSON array of its arguments, checked for count and
  // types. The result is JSON text ("null" for operations that only succeed or fail);
  // an error's text is for the user. Never throws.
  Result<std::string> Call(std::string_view operation, std::string_view args);

 private:
  App& app_;
};

}  // namespace quillmark::app
