// The notification service's interface as the instance and quillmark-server both speak
// it: the request paths and the body of every answer that is not a success.
#pragma once

#include <string>
#include <string_view>

namespace quillmark::protocol {

// The sign-in steps, the only requests without a session.
inline constexpr std::string_view kAuthPrefix = "/v1/auth/";
inline constexpr std::string_view kAuthCodePath = "/v1/auth/code";
inline constexpr std::string_view kAuthVerifyPath = "/v1/auth/verify";
inline constexpr std::string_view kAuthRefreshPath = "/v1/auth/refresh";
inline constexpr std::string_view kAuthLogoutPath = "/v1/auth/logout";

inline constexpr std::string_view kMePath = "/v1/me";
inline constexpr std::string_view kPreferencesPath = "/v1/preferences";
inline constexpr std::string_view kEventsPath = "/v1/events";
inline constexpr std::string_view kTestMailPath = "/v1/email/test";
// Each followed by one id as a path segment.
inline constexpr std::string_view kNotificationsPrefix = "/v1/notifications/";
inline constexpr std::string_view kDevicesPrefix = "/v1/devices/";

// What a refusal says.
struct ServiceError {
  std::string code;     // "error"
  std::string message;  // "message": what the user is shown
  int retry_after = 0;  // "retry_after": seconds to wait before asking again, 0 to 86400
};

// {"error":code,"message":message}; invalid UTF-8 is written as U+FFFD.
std::string EncodeServiceError(std::string_view code, std::string_view message);

// Members of the body present with their type (strings, an integer retry_after)
// overwrite e; any other member, or a body that is not a JSON object, leaves e as it is.
void DecodeServiceError(std::string_view body, ServiceError& e);

}  // namespace quillmark::protocol
