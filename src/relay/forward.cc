#include "relay/forward.h"

#include <unistd.h>

#include <cerrno>

#include "protocol/agents.h"
#include "protocol/runtime_file.h"
#include "relay/codex_origin.h"
#include "relay/http_request.h"
#include "relay/spool.h"

namespace quillmark::relay {

namespace {

// Reads to the end of input, but never more than limit bytes.
Result<std::string> ReadLimited(int fd, size_t limit) {
  std::string out;
  bool failed = false;
  // Not zero-filled first: on the relay's path that alone would cost more than the rest.
  out.resize_and_overwrite(limit, [&](char* buf, size_t n) {
    size_t have = 0;
    while (have < n) {
      ssize_t got = ::read(fd, buf + have, n - have);
      if (got < 0) {
        if (errno == EINTR) continue;
        failed = true;
        break;
      }
      if (got == 0) break;
      have += static_cast<size_t>(got);
    }
    return have;
  });
  if (failed) return Fail("read payload failed");
  return out;
}

// Codex payloads get the origin of the runtime that ran the hook here.
Result<std::string> StampForAgent(std::string_view agent, std::string payload) {
  if (agent != "codex") return payload;
  return relay::StampOrigin(std::move(payload), relay::HookOrigin);
}

}  // namespace

Status Forward(const std::string& dir, std::string_view agent, int input_fd) {
  if (!protocol::SupportedAgent(agent)) return Fail("invalid agent");
  auto payload = ReadLimited(input_fd, protocol::kMaxPayload + 1);
  if (!payload) return std::unexpected(payload.error());
  if (payload->size() > protocol::kMaxPayload) return Fail("payload too large");

  auto stamped = StampForAgent(agent, std::move(*payload));
  if (!stamped) return std::unexpected(stamped.error());

  // No instance, or none that took the hook: keep it for the next start. The spool is
  // not tried on the normal path, which stays as cheap as before.
  // One identity for the hook wherever it goes: a replay from the spool is then known
  // to the instance that took it already.
  const std::string hook_id = NewHookID();
  auto endpoint = protocol::ReadEndpoint(dir);
  if (!endpoint) {
    (void)Spool(dir, agent, hook_id, *stamped);
    return std::unexpected(endpoint.error());
  }

  std::string target = "/hook?agent=";
  target += agent;
  auto status = Exchange(*endpoint, "POST", target, *stamped, std::chrono::seconds(2), hook_id);
  if (!status) {
    (void)Spool(dir, agent, hook_id, *stamped);
    return std::unexpected(status.error());
  }
  // 401: runtime.json is stale (another instance's secret); 5xx: the instance failed,
  // or could not keep the hook (503, a full disk).
  // Any other refusal would be repeated by the instance, so it is not kept.
  if (*status == 401 || *status >= 500) (void)Spool(dir, agent, hook_id, *stamped);
  if (*status != 204) return Fail("hook rejected");
  return Ok();
}

}  // namespace quillmark::relay
