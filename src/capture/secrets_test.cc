#include "capture/secrets.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/utf8.h"

namespace quillmark::capture {
namespace {

// Made-up secrets of the real shapes, each in a sentence as a prompt or a reply has it.
struct Case {
  const char* kind;
  std::string text;
  std::string want;
};

std::vector<Case> SecretCases() {
  return {
      {"private_key",
       "key:\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ\n"
       "AAAAAAAAABAAAAMwAAAAtzc2gtZWQyNTUxOQ==\n-----END OPENSSH PRIVATE KEY-----\nthanks",
       "key:\n[已隐藏: 私钥]\nthanks"},
      {"private_key", "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA3Tz2mr7SZiAMfQyu",
       "[已隐藏: 私钥]"},  // cut before its end
      {"private_key",
       "-----BEGIN PGP PRIVATE KEY BLOCK-----\nlQOYBF\n-----END PGP PRIVATE KEY BLOCK-----",
       "[已隐藏: 私钥]"},
      {"aws_access_key", "use AKIAZDOC9IS0J8HT9LGM for the bucket",
       "use [已隐藏: AWS 访问密钥] for the bucket"},
      {"aws_secret_key", "aws_secret_access_key = VmihA+2O76UMFxFkM+R5Kjp1vRt/1fjORS+6ilI8\n",
       "aws_secret_access_key = [已隐藏: AWS 秘密访问密钥]\n"},
      {"github_token", "export GH_TOKEN=ghp_u8jzPde0IgxLd6GncfBAepfJBd0Kh8oOOL8d",
       "export GH_TOKEN=[已隐藏: GitHub 令牌]"},
      {"github_token",
       "github_pat_dlm7tOtHWnsCGRlrwZbqcabUGJ_mGEp7CgQ0PBQFI14z_GtSn_ovm14TUOiz works",
       "[已隐藏: GitHub 令牌] works"},
      {"gitlab_token", "token glpat-qtc4xatws8phP9nhFyJf.", "token [已隐藏: GitLab 令牌]."},
      {"slack_token", "SLACK=xoxb-637265167612-220297299752-JJibaZUPgHV7iB3m03nbqnsG",
       "SLACK=[已隐藏: Slack 令牌]"},
      {"slack_webhook", "post to https://hooks.slack.com/services/T0001/B0002/XXyyZZ123 now",
       "post to [已隐藏: Slack Webhook 地址] now"},
      {"stripe_key", "stripe: sk_live_pWLuqIA1id6Vw5DQL05HA064", "stripe: [已隐藏: Stripe 密钥]"},
      {"anthropic_key", "ANTHROPIC_API_KEY=sk-ant-api03-Oqg6YYZYn9ZhyiA4uoRgnatmUdjAWtGSU8po_799",
       "ANTHROPIC_API_KEY=[已隐藏: Anthropic API 密钥]"},
      {"openai_key", "the key is sk-proj-ihN5KXSc7Tvo-hBKqFYY-kv5ZJr3J1TWDtkwtDDb_xHKas1V ok",
       "the key is [已隐藏: OpenAI API 密钥] ok"},
      {"google_api_key", "maps key AIzaNksnRH9ucAUsdMlHUvTCQCyEZDz-TddJ8Hy",
       "maps key [已隐藏: Google API 密钥]"},
      {"google_oauth_token", "ya29.nkHIfxIq2HZt-PlJhx2jIclHkCiHp6bR1IqfEouH",
       "[已隐藏: Google 访问令牌]"},
      {"npm_token", "//registry.npmjs.org/:_authToken=npm_SM9wCZ7Uw9xfogoEmvnEN5N1aE6PwZPf1Qh6",
       "//registry.npmjs.org/:_authToken=[已隐藏: npm 令牌]"},
      {"pypi_token",
       "pypi-AgEIcHlwaS5vcmcm5di4PzJ59FHz5r1pY4OjE2jBMptUsGr7CmY_uCu3ZR1zTOlUcR64cXQLioD",
       "[已隐藏: PyPI 令牌]"},
      {"jwt",
       "Cookie: "
       "s=eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_"
       "XgL0n3I9PlFUP0THsR8U",
       "Cookie: s=[已隐藏: JWT]"},
      {"url_password", "DATABASE_URL=postgres://app:Zq81-pL0x@db.internal:5432/app",
       "DATABASE_URL=postgres://app:[已隐藏: 网址中的密码]@db.internal:5432/app"},
      {"bearer_token", "curl -H 'Authorization: Bearer 9f8e7d6c5b4a39281706AbCdEf' https://x",
       "curl -H 'Authorization: Bearer [已隐藏: 访问令牌]' https://x"},
      {"assigned_secret", "set DB_PASSWORD=Tr0ub4dor&3xk in .env",
       "set DB_PASSWORD=[已隐藏: 密码或令牌] in .env"},
      {"assigned_secret", "{\"api_key\": \"q8Ff20LmZx91Kd\"}",
       "{\"api_key\": \"[已隐藏: 密码或令牌]\"}"},
      {"assigned_secret", "client_secret: 4bX9-kq2Lm7Rz0", "client_secret: [已隐藏: 密码或令牌]"},
  };
}

TEST(HideSecretsTest, ReplacesEachKindWithItsMarker) {
  std::set<std::string> covered;
  for (const Case& c : SecretCases()) {
    std::string text = c.text;
    EXPECT_GE(HideSecrets(text), 1) << c.kind << ": " << c.text;
    EXPECT_EQ(text, c.want) << c.kind;
    covered.insert(c.kind);
    // A second pass finds nothing: a marker is no secret.
    EXPECT_EQ(HideSecrets(text), 0) << c.kind;
  }
  for (const SecretKind& kind : SecretKinds()) {
    EXPECT_TRUE(covered.contains(std::string(kind.id))) << kind.id << " has no case";
  }
}

// What a prompt or a reply holds every day, some of it close to a secret's shape: it must
// come through byte for byte.
TEST(HideSecretsTest, LeavesLookAlikesAlone) {
  const std::vector<std::string> keep = {
      "commit 3f1c2a9b8e7d6c5b4a39281706f5e4d3c2b1a098 (HEAD -> main)",
      "Merge: 3f1c2a9 8e7d6c5\nsha256: "
      "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
      "request id 123e4567-e89b-12d3-a456-426614174000 failed",
      "<img src=\"data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlE",
      "Counterrevolutionaries internationalization incomprehensibilities",
      "password = os.environ[\"DB_PASSWORD\"]",
      "token: ${{ secrets.GITHUB_TOKEN }}",
      "api_key=<your key here>",
      "password: ********",
      "export AWS_SECRET_ACCESS_KEY=$AWS_SECRET",
      "self.password = config.password",
      "max_tokens=4096 and token_count: 12",
      "the task-management-system-design doc",
      "use sk-learn-compatible-estimators here",
      "git clone git@github.com:quillmark/quillmark.git",
      "open https://example.com/path?q=1#frag and http://localhost:8080/",
      "Bearer tokens are sent in the Authorization header",
      "rotate the key AKIA… before Friday",
      "读取 settings.json 里的 token 字段，然后重试。",
  };
  for (const std::string& text : keep) {
    std::string copy = text;
    EXPECT_EQ(HideSecrets(copy), 0) << text;
    EXPECT_EQ(copy, text);
  }
}

TEST(HideSecretsTest, MarkersFollowTheLanguageAndKeepTheTextAround) {
  std::string text =
      "first AKIAZDOC9IS0J8HT9LGM, then 中文 ghp_u8jzPde0IgxLd6GncfBAepfJBd0Kh8oOOL8d 结束";
  EXPECT_EQ(HideSecrets(text, MarkerLanguage::kEnglish), 2);
  EXPECT_EQ(text, "first [hidden: AWS access key], then 中文 [hidden: GitHub token] 结束");
  EXPECT_TRUE(IsValidUTF8(text));
}

TEST(LooksGeneratedTest, TellsGeneratedValuesFromChosenOnes) {
  struct {
    const char* value;
    bool generated;
  } cases[] = {
      {"Tr0ub4dor&3", true},   {"q8Ff20LmZx91Kd", true}, {"hunter2", false},
      {"aaaaaaaaaaaa", false}, {"os.environ", false},    {"self.api_key", false},
      {"${SECRET}", false},    {"xxxxxxxxxx", false},    {"changeme", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LooksGenerated(c.value), c.generated) << c.value;
}

}  // namespace
}  // namespace quillmark::capture
