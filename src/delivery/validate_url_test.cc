/*
 * Runs ValidateURL over a table of addresses, each with the loopback flag and the exact message
 * expected, or nullptr for a valid one. Shape is judged before scheme, so a row expecting the
 * scheme message also shows that the rest of its address passed.
 */
#include "delivery/validate_url.h"

#include <gtest/gtest.h>

namespace quillmark::delivery {
namespace {

TEST(ValidateURL, AcceptsOnlyAnHTTPSHost) {
  struct Case {
    const char* url;
    bool loopback;
    const char* want;  // nullptr: valid
  } cases[] = {
      {"https://api.example", false, nullptr},
      {"https://api.example:8443", false, nullptr},
      {"https://api.example/", false, nullptr},
      {"HtTpS://api.example", false, nullptr},
      {"https://[2001:db8::1]:443/", false, nullptr},
      {"https://api.example/v1", false, kURLShapeMessage},
      {"https://api.example//", false, kURLShapeMessage},
      {"https://user:pw@api.example", false, kURLShapeMessage},
      {"https://@api.example", false, kURLShapeMessage},
      {"https://api.example?x=1", false, kURLShapeMessage},
      {"https://api.example/?", false, kURLShapeMessage},
      {"https://api.example#top", false, kURLShapeMessage},
      {"not a url", false, kURLShapeMessage},
      {"api.example", false, kURLShapeMessage},
      {"https://", false, kURLShapeMessage},
      {"https://:443", false, kURLShapeMessage},
      {"https:api.example", false, kURLShapeMessage},
      {"https://api example", false, kURLShapeMessage},
      {"https://api.example:port", false, kURLShapeMessage},
      {"https://[::1", false, kURLShapeMessage},
      {" https://api.example", false, kURLShapeMessage},
      {"", false, kURLShapeMessage},
      {"http://api.example", false, kURLSchemeMessage},
      {"http://api.example", true, kURLSchemeMessage},
      {"ftp://api.example", true, kURLSchemeMessage},
      {"http://127.0.0.1:8080", false, kURLSchemeMessage},
      {"http://127.0.0.1:8080", true, nullptr},
      {"http://localhost", true, nullptr},
      {"HTTP://localhost:1/", true, nullptr},
      {"http://[::1]:9000", true, nullptr},
      {"http://127.0.0.2", true, kURLSchemeMessage},
      {"http://localhost.example", true, kURLSchemeMessage},
  };
  // Every failure prints the address, since the rows share these few checks.
  for (const auto& c : cases) {
    auto s = ValidateURL(c.url, c.loopback);
    if (c.want == nullptr) {
      EXPECT_TRUE(s) << c.url << ": " << s.error().message();
    } else {
      // Fatal, unlike the check above: the next line reads the error, which a Status that
      // succeeded does not hold. It ends the test, so later rows are not run.
      ASSERT_FALSE(s) << c.url;
      EXPECT_EQ(s.error().message(), c.want) << c.url;
    }
  }
}

}  // namespace
}  // namespace quillmark::delivery
