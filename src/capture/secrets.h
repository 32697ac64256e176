// Recognisable secrets in captured texts. Developers paste keys into prompts and agents
// print them; a prompt or reply goes into the outbox, to the service and into a mailbox,
// so each secret of a known shape is replaced by a marker naming its kind before any of
// that happens.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quillmark::capture {

enum class MarkerLanguage { kChinese, kEnglish };

// One kind of secret: its pattern (RE2 syntax) and what the marker calls it. When the
// pattern has a capture group, only the group is the secret (a URL's password, an
// assignment's value) and the rest stays; value_check, when set, must accept the
// secret's text (an assignment counts only with a value that looks generated).
struct SecretKind {
  std::string_view id;
  std::string_view pattern;
  std::string_view name_zh;
  std::string_view name_en;
  bool (*value_check)(std::string_view value) = nullptr;
};

// The table, in the order the kinds are tried: a more specific shape before one that
// would also take it (Anthropic's "sk-ant-" before OpenAI's "sk-").
std::span<const SecretKind> SecretKinds();

// The marker that stands for a secret of that kind: "[已隐藏: AWS 访问密钥]".
std::string SecretMarker(const SecretKind& kind, MarkerLanguage language);

// Replaces every recognisable secret in text with its marker; returns how many were
// replaced. Text that holds none is left byte for byte. Safe from many threads.
int HideSecrets(std::string& text, MarkerLanguage language = MarkerLanguage::kChinese);

// Whether a value looks generated rather than chosen: at least 8 characters, no
// placeholder, and an even enough spread of characters (Shannon entropy ≥ 3 bits).
bool LooksGenerated(std::string_view value);

}  // namespace quillmark::capture
