// The rule for the notification service's address.
#pragma once

#include <string_view>

#include "base/error.h"

namespace quillmark::delivery {

inline constexpr const char* kURLShapeMessage = "请输入不含路径和凭据的 API 地址";
inline constexpr const char* kURLSchemeMessage = "API 必须使用 HTTPS";

// An https address with nothing but a host (and port); plain http only to a loopback
// host and only when allow_loopback_http is set.
[[nodiscard]] Status ValidateURL(std::string_view address, bool allow_loopback_http);

}  // namespace quillmark::delivery
