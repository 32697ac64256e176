#include "capture/secrets.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

namespace quillmark::capture {

namespace {

// A value an assignment names rather than holds: a variable, an attribute path, a
// template or a mask.
bool Placeholder(std::string_view v) {
  if (v.empty()) return true;
  const char first = v.front();
  if (first == '$' || first == '%' || first == '<' || first == '{' || first == '*') return true;
  for (std::string_view mask : {"xxxx", "XXXX", "****", "....", "____", "----"}) {
    if (v.find(mask) != std::string_view::npos) return true;
  }
  return false;
}

bool NotPlaceholder(std::string_view v) { return !Placeholder(v); }

// Keys of a fixed prefix that are otherwise free text need a digit: "sk-learn-estimator"
// is a word, a generated key nearly never lacks one.
bool TokenLike(std::string_view v) {
  bool digit = false, alpha = false;
  for (unsigned char c : v) {
    digit = digit || (c >= '0' && c <= '9');
    alpha = alpha || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  return digit && alpha;
}

// Sorted from the most to the least specific shape: a kind tried later never sees what
// an earlier one replaced.
const std::array kKinds = {
    SecretKind{"private_key",
               R"(-----BEGIN [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----(?:(?s:.*?)-----END [A-Z0-9 ]*)"
               R"(PRIVATE KEY(?: BLOCK)?-----|[A-Za-z0-9+/=\s]*))",
               "私钥", "private key"},
    SecretKind{"aws_access_key", R"(\b(?:AKIA|ASIA|ABIA|ACCA)[A-Z0-9]{16}\b)", "AWS 访问密钥",
               "AWS access key"},
    SecretKind{
        "aws_secret_key",
        R"((?i:aws_?secret_?access_?key)["']?\s*[:=]\s*["']?([A-Za-z0-9/+=]{40})(?:[^A-Za-z0-9/+=]|$))",
        "AWS 秘密访问密钥", "AWS secret access key"},
    SecretKind{"github_token",
               R"(\b(?:gh[pousr]_[A-Za-z0-9]{36,255}|github_pat_[A-Za-z0-9_]{22,255})\b)",
               "GitHub 令牌", "GitHub token"},
    SecretKind{"gitlab_token", R"(\bglpat-[A-Za-z0-9_-]{20,})", "GitLab 令牌", "GitLab token"},
    SecretKind{"slack_token", R"(\bxox[abposre]-[A-Za-z0-9-]{10,})", "Slack 令牌", "Slack token"},
    SecretKind{"slack_webhook", R"(https://hooks\.slack\.com/services/[A-Za-z0-9_/]+)",
               "Slack Webhook 地址", "Slack webhook URL"},
    SecretKind{"stripe_key", R"(\b(?:sk|rk)_(?:live|test)_[A-Za-z0-9]{16,})", "Stripe 密钥",
               "Stripe key"},
    SecretKind{"anthropic_key", R"(\bsk-ant-[A-Za-z0-9_-]{20,})", "Anthropic API 密钥",
               "Anthropic API key"},
    SecretKind{"openai_key", R"(\bsk-(?:proj-|svcacct-|admin-)?[A-Za-z0-9_-]{20,})",
               "OpenAI API 密钥", "OpenAI API key", TokenLike},
    SecretKind{"google_api_key", R"(\bAIza[0-9A-Za-z_-]{35})", "Google API 密钥", "Google API key"},
    SecretKind{"google_oauth_token", R"(\bya29\.[0-9A-Za-z_-]{20,})", "Google 访问令牌",
               "Google access token"},
    SecretKind{"npm_token", R"(\bnpm_[A-Za-z0-9]{36}\b)", "npm 令牌", "npm token"},
    SecretKind{"pypi_token", R"(\bpypi-AgEIcHlwaS5vcmc[A-Za-z0-9_-]{50,})", "PyPI 令牌",
               "PyPI token"},
    SecretKind{"jwt", R"(\beyJ[A-Za-z0-9_-]{10,}\.eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,})",
               "JWT", "JWT"},
    SecretKind{"url_password", R"(\b[A-Za-z][A-Za-z0-9+.-]*://[^\s:/?#@]+:([^\s/?#@]+)@)",
               "网址中的密码", "password in URL", NotPlaceholder},
    SecretKind{"bearer_token", R"((?i:\bbearer)\s+([A-Za-z0-9_.=+/-]{16,}))", "访问令牌",
               "access token", LooksGenerated},
    SecretKind{"assigned_secret",
               R"((?i:password|passwd|pwd|secret|token|api[_-]?key|apikey|access[_-]?key|)"
               R"(auth[_-]?token|client[_-]?secret|secret[_-]?key|private[_-]?key))"
               R"(["']?\s*[:=]\s*["']?([^\s"'`,;()<>{}\[\]$]{8,}))",
               "密码或令牌", "password or token", LooksGenerated},
};

struct Compiled {
  std::vector<std::unique_ptr<RE2>> patterns;
  std::unique_ptr<RE2::Set> any;  // one pass that tells which kinds to look for
};

const Compiled& Patterns() {
  static const Compiled compiled = [] {
    Compiled c;
    RE2::Options options;
    options.set_log_errors(false);
    c.any = std::make_unique<RE2::Set>(options, RE2::UNANCHORED);
    for (const SecretKind& kind : kKinds) {
      c.patterns.push_back(std::make_unique<RE2>(kind.pattern, options));
      (void)c.any->Add(kind.pattern, nullptr);
    }
    (void)c.any->Compile();
    return c;
  }();
  return compiled;
}

// Replaces the matches of one kind; returns how many.
int Replace(const SecretKind& kind, const RE2& re, std::string& text, MarkerLanguage language) {
  const int groups = re.NumberOfCapturingGroups();
  std::array<re2::StringPiece, 2> m;
  std::string out;
  size_t pos = 0, copied = 0;
  int replaced = 0;
  const re2::StringPiece input(text);
  while (pos <= text.size() &&
         re.Match(input, pos, text.size(), RE2::UNANCHORED, m.data(), groups > 0 ? 2 : 1)) {
    const re2::StringPiece secret = groups > 0 ? m[1] : m[0];
    const size_t end = static_cast<size_t>(m[0].data() - text.data()) + m[0].size();
    const std::string_view value(secret.data(), secret.size());
    if (!value.empty() && (kind.value_check == nullptr || kind.value_check(value))) {
      const size_t at = static_cast<size_t>(secret.data() - text.data());
      out.append(text, copied, at - copied);
      out += SecretMarker(kind, language);
      copied = at + secret.size();
      ++replaced;
    }
    pos = end > pos ? end : pos + 1;
  }
  if (replaced == 0) return 0;
  out.append(text, copied, std::string::npos);
  text = std::move(out);
  return replaced;
}

}  // namespace

std::span<const SecretKind> SecretKinds() { return kKinds; }

std::string SecretMarker(const SecretKind& kind, MarkerLanguage language) {
  if (language == MarkerLanguage::kEnglish) return "[hidden: " + std::string(kind.name_en) + "]";
  return "[已隐藏: " + std::string(kind.name_zh) + "]";
}

int HideSecrets(std::string& text, MarkerLanguage language) {
  const Compiled& c = Patterns();
  std::vector<int> hits;
  if (!c.any->Match(text, &hits)) return 0;
  std::vector<bool> hit(kKinds.size());
  for (int i : hits) hit[static_cast<size_t>(i)] = true;
  int replaced = 0;
  for (size_t i = 0; i < kKinds.size(); ++i) {
    if (hit[i]) replaced += Replace(kKinds[i], *c.patterns[i], text, language);
  }
  return replaced;
}

bool LooksGenerated(std::string_view v) {
  if (v.size() < 8 || Placeholder(v)) return false;
  bool lower = false, upper = false, digit = false, other = false, dotted_name = true;
  std::array<int, 256> counts{};
  for (unsigned char c : v) {
    ++counts[c];
    const bool l = c >= 'a' && c <= 'z', u = c >= 'A' && c <= 'Z', d = c >= '0' && c <= '9';
    lower = lower || l;
    upper = upper || u;
    digit = digit || d;
    other = other || !(l || u || d);
    dotted_name = dotted_name && (l || u || c == '_' || c == '.' || c == '-');
  }
  // Letters, dots and underscores alone are a name in code (os.environ, self.api_key).
  if (dotted_name) return false;
  if (int{lower} + int{upper} + int{digit} + int{other} < 2) return false;
  double bits = 0;
  for (int n : counts) {
    if (n == 0) continue;
    const double p = static_cast<double>(n) / static_cast<double>(v.size());
    bits -= p * std::log2(p);
  }
  return bits >= 3.0;
}

}  // namespace quillmark::capture
