#include "shell/tray.h"

namespace quillmark::shell {

struct Tray::Impl {};

Result<std::unique_ptr<Tray>> Tray::Create(Actions) { return Fail("tray: not built yet"); }
Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tray::~Tray() = default;
Status Tray::SetIcon(std::string_view) { return Ok(); }

}  // namespace quillmark::shell
