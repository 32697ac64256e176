/*
 * Checks the exact JSON written for preferences and how a partial object is laid over existing
 * ones.
 */
#include "protocol/preferences.h"

#include <gtest/gtest.h>

namespace quillmark::protocol {
namespace {

TEST(Preferences, EncodeCompactAndDecodeOverGivenValues) {
  EXPECT_EQ(EncodePreferences(Preferences{}),
            R"({"completed":true,"failed":true,"needs_input":true,"permission_required":true,)"
            R"("min_duration_seconds":180,"privacy_mode":false,"paused":false})");
  // Starting from all false makes the one change visible: Paused matches despite its capital, and
  // the null leaves failed at false.
  Preferences p = Preferences::Zero();
  ASSERT_TRUE(DecodePreferences(nlohmann::json::parse(R"({"Paused":true,"failed":null})"), p));
  Preferences want = Preferences::Zero();
  want.paused = true;
  EXPECT_EQ(p, want);
}

TEST(Preferences, LanguageTravelsOnlyWhenChosen) {
  Preferences english;
  english.language = "en";
  EXPECT_TRUE(EncodePreferences(english).ends_with(R"("paused":false,"language":"en"})"));
  // The default language is empty, so the member must be missing altogether, not sent as "".
  EXPECT_EQ(EncodePreferences(Preferences{}).find("language"), std::string::npos);

  struct {
    const char* body;
    bool ok;
    const char* language;  // after decoding over "zh"
  } cases[] = {
      {R"({"language":"en"})", true, "en"},
      {R"({"language":null})", true, "zh"},
      {R"({})", true, "zh"},
      {R"({"language":"fr"})", false, "zh"},
      {R"({"language":7})", false, "zh"},
  };
  for (const auto& c : cases) {
    Preferences p;
    p.language = "zh";
    EXPECT_EQ(static_cast<bool>(DecodePreferences(nlohmann::json::parse(c.body), p)), c.ok)
        << c.body;
    // Checked after failures as well: "fr" and 7 are refused, and "zh" must still be there.
    EXPECT_EQ(p.language, c.language) << c.body;
  }
}

}  // namespace
}  // namespace quillmark::protocol
