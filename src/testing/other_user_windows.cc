// Windows has no fork and setuid: no other user for a test to become, so the tests that
// need one skip.
#include "testing/other_user.h"

namespace quillmark::testing {

bool OtherUser::Available() { return false; }

OtherUser::OtherUser(std::function<void(int)>) {}

OtherUser::~OtherUser() = default;

std::string OtherUser::ReadLine(std::chrono::milliseconds) { return {}; }

}  // namespace quillmark::testing
