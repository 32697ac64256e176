#include "protocol/preferences.h"

#include <gtest/gtest.h>

namespace quillmark::protocol {
namespace {

TEST(Preferences, EncodeCompactAndDecodeOverGivenValues) {
  EXPECT_EQ(EncodePreferences(Preferences{}),
            R"({"completed":true,"failed":true,"needs_input":true,"permission_required":true,)"
            R"("min_duration_seconds":180,"privacy_mode":false,"paused":false})");
  Preferences p = Preferences::Zero();
  ASSERT_TRUE(DecodePreferences(nlohmann::json::parse(R"({"Paused":true,"failed":null})"), p));
  Preferences want = Preferences::Zero();
  want.paused = true;
  EXPECT_EQ(p, want);
}

}  // namespace
}  // namespace quillmark::protocol
