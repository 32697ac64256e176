// The window as the instance sees it: what closing it does, the question the page asks
// when that is not settled, and the theme with its icons.
#include "app/app.h"
#include "app/icons.h"
#include "base/json_encode.h"

namespace quillmark::app {

std::string EncodeCloseState(const CloseState& s) {
  return std::string("{\"requested\":") + JSONBool(s.requested) +
         ",\"tray_ready\":" + JSONBool(s.tray_ready) + "}";
}

// An open question outranks the saved choice: with close_behavior "quit", a close while
// close_requested_ is set still gives "ask". The flag stays set until CancelClose or ResolveClose
// clears it. quitting_ is tested first, so a quit under way is not held up by the question.
std::string App::closeAction() {
  std::lock_guard lock(mu_);
  if (quitting_) return "quit";
  if (!close_requested_ && config_.close_behavior == "quit") return "quit";
  if (!close_requested_ && config_.close_behavior == "tray" && tray_ready_) return "tray";
  // Asked, "tray" while there is no tray yet, or a second close while the question waits.
  close_requested_ = true;
  return "ask";
}

// True keeps the window from closing, false lets the close go on. closeAction and GetCloseState
// each take mu_ for themselves, so the calls into ctx run without it.
bool App::BeforeClose(shell::Context& ctx) {
  const std::string action = closeAction();
  if (action == "quit") return false;
  if (action == "tray") {
    ctx.WindowHide();
    return true;
  }
  // The window may be hidden or minimised, and the page's question would go unseen there, so it is
  // brought up before the event is sent.
  ctx.WindowShow();
  ctx.WindowUnminimise();
  ctx.Emit(kCloseRequestedEvent, EncodeCloseState(GetCloseState()));
  return true;
}

Status App::CloseWindow() {
  shell::Context* ctx;
  {
    std::lock_guard lock(mu_);
    // Copied out so that mu_ is free again when BeforeClose takes it.
    ctx = ctx_;
  }
  if (ctx == nullptr) return Ok();
  if (!BeforeClose(*ctx)) Quit();
  return Ok();
}

void App::CancelClose() {
  std::lock_guard lock(mu_);
  close_requested_ = false;
}

CloseState App::GetCloseState() {
  std::lock_guard lock(mu_);
  return {close_requested_, tray_ready_};
}

Status App::SetCloseBehavior(const std::string& behavior) {
  if (behavior != "ask" && behavior != "tray" && behavior != "quit") return Fail(kBadCloseBehavior);
  std::lock_guard op(op_);
  return updateConfig([&](settings::Config& c) {
    c.close_behavior = behavior;
    return true;
  });
}

Status App::ResolveClose(const std::string& choice, bool remember) {
  if (choice != "tray" && choice != "quit") return Fail(kBadCloseChoice);
  // Taken before mu_ and held to the end, which keeps SetCloseBehavior and SetTheme from changing
  // the configuration in between.
  std::lock_guard op(op_);
  shell::Context* ctx;
  {
    std::lock_guard lock(mu_);
    if (!close_requested_) return Fail(kCloseCancelled);
    if (choice == "tray" && !tray_ready_) return Fail(kTrayNotReady);
    ctx = ctx_;
  }
  if (remember) {
    if (auto s = updateConfig([&](settings::Config& c) {
          c.close_behavior = choice;
          return true;
        });
        !s) {
      // close_requested_ is still set here, so after a failed save the question can be answered
      // again.
      return s;
    }
  }
  {
    std::lock_guard lock(mu_);
    close_requested_ = false;
    // Set before ctx->Quit(), so that a BeforeClose which follows from it answers "quit" instead
    // of asking once more.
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

std::string App::GetTheme() {
  std::lock_guard lock(mu_);
  return config_.theme;
}

Status App::SetTheme(const std::string& theme) {
  if (theme != "dark" && theme != "light") return Fail(kBadTheme);
  std::lock_guard op(op_);
  if (auto s = updateConfig([&](settings::Config& c) {
        c.theme = theme;
        return true;
      });
      !s) {
    // The window is touched only after the save, so a failed one leaves the old look together with
    // the old setting.
    return s;
  }
  shell::Context* ctx;
  {
    std::lock_guard lock(mu_);
    ctx = ctx_;
  }
  if (ctx != nullptr) {
    ctx->WindowSetDarkTheme(theme != "light");
    const Colour bg = WindowBackground(theme);
    ctx->WindowSetBackground(bg.r, bg.g, bg.b, bg.a);
    syncThemeIcons();
  }
  return Ok();
}

void App::SetTrayReady(bool ready) {
  // The same order as in syncThemeIcons, icon_mu_ before mu_; the reverse could deadlock. It also
  // makes a tray change wait for icons that are being set.
  std::lock_guard icons(icon_mu_);
  std::lock_guard lock(mu_);
  tray_ready_ = ready;
}

// Reads the theme itself, with icon_mu_ held until SetIcons returns. Of two calls at once, the one
// that sets the icons last has therefore also read the theme last, and an older theme cannot win.
void App::syncThemeIcons() {
  std::lock_guard icons(icon_mu_);
  shell::Context* ctx;
  std::string theme;
  {
    std::lock_guard lock(mu_);
    if (ctx_ == nullptr || quitting_) return;
    ctx = ctx_;
    theme = config_.theme;
  }
  if (auto s = ctx->SetIcons(ThemeIcon(theme)); !s) {
    const Error err = Error::Wrap(kIconsNotUpdated, s.error());
    setError(&err);
  }
}

void App::Ready(shell::Context&) { syncThemeIcons(); }

}  // namespace quillmark::app
