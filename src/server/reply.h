// Answers of the service's interface, shared by its handlers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/service.h"

namespace quillmark::server {

// Messages the user reads, in the product's language; the client shows them as they are.
inline constexpr const char* kMsgBadRequest = "请求格式不正确";
inline constexpr const char* kMsgInternal = "服务器内部错误，请稍后重试";
inline constexpr const char* kMsgUnauthorized = "登录已失效，请重新登录";
inline constexpr const char* kMsgNotFound = "请求的接口不存在";

Reply ErrorReply(int status, std::string_view code, std::string_view message);
Reply JsonReply(const nlohmann::json& body);
Reply Internal(const Error& e);
// 429 with how long to wait, in Retry-After and the body's "retry_after" (seconds).
Reply Limited(int64_t wait_ms, const char* message);

// A JSON object, or nothing when the body is not one.
std::optional<nlohmann::json> ParseObject(std::string_view body);

// A time column (db.h) in RFC 3339.
std::string FormatMs(int64_t ms);

// A fresh id: prefix + 32 hex digits.
Result<std::string> NewID(std::string_view prefix);

}  // namespace quillmark::server
