/*
 * Turns hooks, runtimes and connection statuses into compact JSON, and reads a hook back from
 * Codex's JSON. The Append functions add to a string owned by the caller, and the Encode functions
 * wrap them with a new one. AppendStatus and AppendRuntimeStatus call each other as the data
 * nests, ending at a status without runtimes. The field helpers leave a comma behind, so each
 * object has to finish with a member written without one or replace the last comma.
 */
#include "codex/status.h"

#include "base/json_decode.h"
#include "base/json_encode.h"

namespace quillmark::codex {

namespace {

// The key is copied without escaping and so must be plain text; the value is quoted and escaped by
// AppendJSONString.
void Field(std::string& out, std::string_view key, std::string_view value) {
  out += '"';
  out += key;
  out += "\":";
  AppendJSONString(out, value);
  out += ',';
}

void BoolField(std::string& out, std::string_view key, bool value) {
  out += '"';
  out += key;
  out += value ? "\":true," : "\":false,";
}

// The Runtime members, each followed by a comma.
void RuntimeFields(std::string& out, const Runtime& r) {
  // Shared by AppendRuntime and AppendRuntimeStatus, which keeps the members and their order the
  // same in both.
  Field(out, "id", r.id);
  Field(out, "edition", r.edition);
  Field(out, "cli", r.cli);
  Field(out, "home", r.home);
}

}  // namespace

// Fills a local Hook through tables of member names and field pointers and stops at the first
// member that fails, so a caller gets a complete hook or an error.
Result<Hook> DecodeHook(const nlohmann::json& obj) {
  if (!obj.is_object()) return Fail("hook is not an object");
  Hook h;
  // The first pair spells out its type because the element type of the list is deduced from it.
  for (auto [key, field] : {std::pair<std::string_view, std::string*>{"key", &h.key},
                            {"currentHash", &h.hash},
                            {"eventName", &h.event},
                            {"command", &h.command},
                            {"sourcePath", &h.source_path},
                            {"source", &h.source},
                            {"handlerType", &h.handler},
                            {"matcher", &h.matcher},
                            {"trustStatus", &h.trust}}) {
    if (auto s = ReadString(obj, key, *field); !s) return std::unexpected(s.error());
  }
  for (auto [key, field] : {std::pair<std::string_view, bool*>{"isManaged", &h.managed},
                            {"async", &h.async},
                            {"enabled", &h.enabled}}) {
    if (auto s = ReadBool(obj, key, *field); !s) return std::unexpected(s.error());
  }
  // A missing or null timeout leaves the default of 0.
  if (const auto* t = FindMember(obj, "timeoutSec"); t != nullptr && !t->is_null()) {
    // Only a non-negative integer literal fits; a fraction, an exponent or a sign fails.
    if (t->is_number_unsigned()) {
      h.timeout = t->get<uint64_t>();
    } else if (t->is_number_integer() && t->get<int64_t>() >= 0) {
      // A number built in code from a signed int is held as int64 even when it is 30. The sign
      // check comes first because the cast would turn -1 into 18446744073709551615.
      h.timeout = static_cast<uint64_t>(t->get<int64_t>());
    } else {
      return Fail("cannot read timeoutSec as uint64");
    }
  }
  return h;
}

void AppendHook(std::string& out, const Hook& h) {
  out += '{';
  Field(out, "key", h.key);
  Field(out, "currentHash", h.hash);
  Field(out, "eventName", h.event);
  Field(out, "command", h.command);
  Field(out, "sourcePath", h.source_path);
  Field(out, "source", h.source);
  Field(out, "handlerType", h.handler);
  BoolField(out, "isManaged", h.managed);
  Field(out, "matcher", h.matcher);
  BoolField(out, "async", h.async);
  out += "\"timeoutSec\":";
  out += std::to_string(h.timeout);
  out += ',';
  Field(out, "trustStatus", h.trust);
  // Written by hand because BoolField would leave a comma before the closing brace.
  out += "\"enabled\":";
  out += h.enabled ? "true" : "false";
  out += '}';
}

std::string EncodeHook(const Hook& h) {
  std::string out;
  AppendHook(out, h);
  return out;
}

void AppendRuntime(std::string& out, const Runtime& r) {
  out += '{';
  RuntimeFields(out, r);
  // Overwrites the comma after "home" with the closing brace; RuntimeFields has just written it,
  // so the string cannot be empty here.
  out.back() = '}';
}

std::string EncodeRuntime(const Runtime& r) {
  std::string out;
  AppendRuntime(out, r);
  return out;
}

void AppendStatus(std::string& out, const Status& s) {
  out += '{';
  if (!s.runtime_id.empty()) Field(out, "runtime_id", s.runtime_id);
  if (!s.runtimes.empty()) {
    out += "\"runtimes\":[";
    for (size_t i = 0; i < s.runtimes.size(); ++i) {
      if (i > 0) out += ',';
      // Leads back to AppendStatus for the runtime's own connection, so the depth follows the
      // data.
      AppendRuntimeStatus(out, s.runtimes[i]);
    }
    out += "],";
  }
  Field(out, "state", s.state);
  Field(out, "detail", s.detail);
  Field(out, "cli", s.cli);
  BoolField(out, "can_open", s.can_open);
  Field(out, "command", s.command);
  // Written even when empty, and last, so the object can close without a comma to remove.
  out += "\"hooks\":[";
  for (size_t i = 0; i < s.hooks.size(); ++i) {
    if (i > 0) out += ',';
    AppendHook(out, s.hooks[i]);
  }
  out += "]}";
}

std::string EncodeStatus(const Status& s) {
  std::string out;
  AppendStatus(out, s);
  return out;
}

void AppendRuntimeStatus(std::string& out, const RuntimeStatus& r) {
  out += '{';
  // Passes the Runtime base, which places its members directly in this object instead of in a
  // nested one.
  RuntimeFields(out, r);
  Field(out, "state", r.state);
  Field(out, "detail", r.detail);
  if (r.last_seen) Field(out, "last_seen", FormatRFC3339(*r.last_seen));
  out += "\"connection\":";
  AppendStatus(out, r.connection);
  out += '}';
}

std::string EncodeRuntimeStatus(const RuntimeStatus& r) {
  std::string out;
  AppendRuntimeStatus(out, r);
  return out;
}

}  // namespace quillmark::codex
