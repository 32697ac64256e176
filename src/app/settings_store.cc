/*
 * Replaces or edits the current settings with save_mu_ taken first, so a Set cannot land between
 * Update's copy and its assignment and be lost.
 */
#include "app/settings_store.h"

namespace quillmark::settings {

Status Store::Update(const std::function<bool(Config&)>& change) {
  std::lock_guard save(save_mu_);
  Config next = Copy();
  if (!change(next)) return Ok();
  if (auto s = Save(dir_, next); !s) return s;
  std::lock_guard lock(mu_);
  config_ = std::move(next);
  return Ok();
}

void Store::Set(const std::function<void(Config&)>& change) {
  std::lock_guard save(save_mu_);
  std::lock_guard lock(mu_);
  change(config_);
}

}  // namespace quillmark::settings
