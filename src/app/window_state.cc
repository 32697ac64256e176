#include "app/window_state.h"

#include "app/icons.h"
#include "base/json_encode.h"

namespace quillmark::app {

std::string EncodeCloseState(const CloseState& s) {
  return std::string("{\"requested\":") + JSONBool(s.requested) +
         ",\"tray_ready\":" + JSONBool(s.tray_ready) + "}";
}

void WindowState::Attach(Shell& ctx) {
  bool show = false;
  {
    std::lock_guard lock(mu_);
    ctx_ = &ctx;
    show = show_pending_;
    show_pending_ = false;
  }
  if (show) Show();
}

Shell* WindowState::Context() {
  std::lock_guard lock(mu_);
  return ctx_;
}

void WindowState::Show() {
  Shell* ctx;
  {
    std::lock_guard lock(mu_);
    ctx = ctx_;
    if (ctx == nullptr) {
      show_pending_ = true;
      return;
    }
  }
  ctx->WindowShow();
  ctx->WindowUnminimise();
}

void WindowState::Quit() {
  Shell* ctx;
  {
    std::lock_guard lock(mu_);
    quitting_ = true;
    ctx = ctx_;
  }
  if (ctx != nullptr) ctx->Quit();
}

std::string WindowState::CloseAction() {
  const std::string behavior =
      settings_.Read([](const settings::Config& c) { return c.close_behavior; });
  std::lock_guard lock(mu_);
  if (quitting_) return "quit";
  if (!close_requested_ && behavior == "quit") return "quit";
  if (!close_requested_ && behavior == "tray" && tray_ready_) return "tray";
  // Asked, "tray" while there is no tray yet, or a second close while the question waits.
  close_requested_ = true;
  return "ask";
}

bool WindowState::BeforeClose(Shell& ctx) {
  const std::string action = CloseAction();
  if (action == "quit") return false;
  if (action == "tray") {
    ctx.WindowHide();
    return true;
  }
  ctx.WindowShow();
  ctx.WindowUnminimise();
  ctx.Emit(kCloseRequestedEvent, EncodeCloseState(GetCloseState()));
  return true;
}

Status WindowState::CloseWindow() {
  Shell* ctx = Context();
  if (ctx == nullptr) return Ok();
  if (!BeforeClose(*ctx)) Quit();
  return Ok();
}

void WindowState::CancelClose() {
  std::lock_guard lock(mu_);
  close_requested_ = false;
}

CloseState WindowState::GetCloseState() {
  std::lock_guard lock(mu_);
  return {close_requested_, tray_ready_};
}

Status WindowState::SetCloseBehavior(const std::string& behavior) {
  if (behavior != "ask" && behavior != "tray" && behavior != "quit") return Fail(kBadCloseBehavior);
  return settings_.Update([&](settings::Config& c) {
    c.close_behavior = behavior;
    return true;
  });
}

Status WindowState::ResolveClose(const std::string& choice, bool remember) {
  if (choice != "tray" && choice != "quit") return Fail(kBadCloseChoice);
  Shell* ctx;
  {
    std::lock_guard lock(mu_);
    if (!close_requested_) return Fail(kCloseCancelled);
    if (choice == "tray" && !tray_ready_) return Fail(kTrayNotReady);
    ctx = ctx_;
  }
  if (remember) {
    if (auto s = settings_.Update([&](settings::Config& c) {
          c.close_behavior = choice;
          return true;
        });
        !s) {
      return s;
    }
  }
  {
    std::lock_guard lock(mu_);
    close_requested_ = false;
    if (choice == "quit") quitting_ = true;
  }
  if (ctx == nullptr) return Ok();
  if (choice == "tray") {
    ctx->WindowHide();
  } else {
    ctx->Quit();
  }
  return Ok();
}

std::string WindowState::GetTheme() {
  return settings_.Read([](const settings::Config& c) { return c.theme; });
}

Status WindowState::SetTheme(const std::string& theme) {
  if (theme != "dark" && theme != "light") return Fail(kBadTheme);
  if (auto s = settings_.Update([&](settings::Config& c) {
        c.theme = theme;
        return true;
      });
      !s) {
    return s;
  }
  if (Shell* ctx = Context()) {
    ctx->WindowSetDarkTheme(theme != "light");
    const Colour bg = WindowBackground(theme);
    ctx->WindowSetBackground(bg.r, bg.g, bg.b, bg.a);
    SyncThemeIcons();
  }
  return Ok();
}

void WindowState::SetTrayReady(bool ready) {
  std::lock_guard icons(icon_mu_);
  std::lock_guard lock(mu_);
  tray_ready_ = ready;
}

void WindowState::SyncThemeIcons() {
  std::lock_guard icons(icon_mu_);
  Shell* ctx;
  {
    std::lock_guard lock(mu_);
    if (ctx_ == nullptr || quitting_) return;
    ctx = ctx_;
  }
  const std::string theme = GetTheme();
  if (auto s = ctx->SetIcons(ThemeIcon(theme)); !s) {
    if (failed_) failed_(Error::Wrap(kIconsNotUpdated, s.error()));
  }
}

}  // namespace quillmark::app
