/*
 * Writes an Event as JSON text, reads one back from parsed JSON, and checks one against the
 * service's limits. These are separate steps: encoding refuses nothing, and DecodeEvent looks at
 * the form of the members, not at whether the needed ones are there. An event without an id or
 * finish time therefore decodes, and it is InvalidMember that names what is missing.
 */
#include "protocol/event.h"

#include <tuple>

#include "base/json_decode.h"
#include "base/json_encode.h"

namespace quillmark::protocol {

void AppendEvent(std::string& out, const Event& e) {
  // Each call ends in a comma, so it suits only members that another one always follows; key goes
  // in unescaped and must be plain.
  auto field = [&](std::string_view key, std::string_view value) {
    out += '"';
    out += key;
    out += "\":";
    AppendJSONString(out, value);
    out += ',';
  };
  out += '{';
  field("event_id", e.event_id);
  field("event_type", e.type);
  field("agent", e.agent);
  field("project", e.project);
  field("session_id", e.session_id);
  field("task_id", e.task_id);
  if (e.started_at) {
    field("started_at", FormatRFC3339(*e.started_at));
  } else {
    out += "\"started_at\":null,";
  }
  field("finished_at", FormatRFC3339(e.finished_at));
  out += "\"duration_seconds\":";
  out += e.duration_seconds ? std::to_string(*e.duration_seconds) : "null";
  out += ',';
  field("summary", e.summary);
  field("input", e.input);
  // The last member that is always present, so it has no comma after it, and the optional ones
  // below bring their own in front.
  out += "\"output\":";
  AppendJSONString(out, e.output);
  if (e.content_complete) out += ",\"content_complete\":true";
  if (!e.project_path.empty()) {
    out += ",\"project_path\":";
    AppendJSONString(out, e.project_path);
  }
  if (e.utc_offset_minutes) {
    out += ",\"utc_offset_minutes\":";
    out += std::to_string(*e.utc_offset_minutes);
  }
  out += '}';
}

std::string EncodeEvent(const Event& e) {
  std::string out;
  AppendEvent(out, e);
  return out;
}

namespace {

Status ReadTime(const nlohmann::json& obj, std::string_view key, std::optional<Time>& out) {
  const auto* v = FindMember(obj, key);
  // An absent or null time leaves out as it was. For finished_at that means the event keeps
  // kZeroTime, which InvalidMember refuses.
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return Fail("cannot read " + std::string(key) + " as time");
  auto t = ParseRFC3339(v->get_ref<const std::string&>());
  if (!t) return std::unexpected(t.error());
  // Only the instant is kept, not the offset it was written with: 11:04:05+08:00 is encoded again
  // as 03:04:05Z.
  out = t->time;
  return Ok();
}

}  // namespace

Result<Event> DecodeEvent(const nlohmann::json& obj) {
  if (!obj.is_object()) return Fail("event is not an object");
  Event e;
  for (auto [key, field] : {std::pair<std::string_view, std::string*>{"event_id", &e.event_id},
                            {"event_type", &e.type},
                            {"agent", &e.agent},
                            {"project", &e.project},
                            {"session_id", &e.session_id},
                            {"task_id", &e.task_id},
                            {"summary", &e.summary},
                            {"input", &e.input},
                            {"output", &e.output},
                            {"project_path", &e.project_path}}) {
    if (auto s = ReadString(obj, key, *field); !s) return std::unexpected(s.error());
  }
  if (auto s = ReadTime(obj, "started_at", e.started_at); !s) return std::unexpected(s.error());
  std::optional<Time> finished;
  if (auto s = ReadTime(obj, "finished_at", finished); !s) return std::unexpected(s.error());
  if (finished) e.finished_at = *finished;
  if (const auto* d = FindMember(obj, "duration_seconds"); d != nullptr && !d->is_null()) {
    // The parser stores non-negative whole numbers as unsigned, so they need a bound before the
    // cast: 9223372036854775808 is one past INT64_MAX and fails.
    if (d->is_number_unsigned() && d->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
      e.duration_seconds = static_cast<int64_t>(d->get<uint64_t>());
    } else if (d->is_number_integer() && !d->is_number_unsigned()) {
      // Negative numbers come here and are kept, so -1 decodes and is left to InvalidMember.
      // is_number_integer is true for unsigned values as well; the second test keeps those over
      // the bound out of this branch.
      e.duration_seconds = d->get<int64_t>();
    } else {
      return Fail("cannot read duration_seconds as int64");
    }
  }
  if (auto s = ReadBool(obj, "content_complete", e.content_complete); !s) {
    return std::unexpected(s.error());
  }
  if (const auto* o = FindMember(obj, "utc_offset_minutes"); o != nullptr && !o->is_null()) {
    if (!o->is_number_integer()) return Fail("cannot read utc_offset_minutes as an integer");
    const int64_t minutes = o->get<int64_t>();
    if (minutes < -kMaxOffsetMinutes || minutes > kMaxOffsetMinutes) {
      return Fail("utc_offset_minutes out of range");
    }
    e.utc_offset_minutes = static_cast<int>(minutes);
  }
  return e;
}

std::optional<std::string_view> InvalidMember(const Event& e) {
  if (e.event_id.empty() || e.event_id.size() > kMaxIDBytes) return "event_id";
  for (char c : e.event_id) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
    // control bytes.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return "event_id";
  }
  if (!IsWait(e.type) && !IsTerminal(e.type)) return "event_type";
  if (e.agent.empty() || e.agent.size() > kMaxIDBytes) return "agent";
  if (e.finished_at == kZeroTime) return "finished_at";
  if (e.duration_seconds && *e.duration_seconds < 0) return "duration_seconds";
  const std::tuple<std::string_view, const std::string*, size_t> sized[] = {
      {"project", &e.project, kMaxNameBytes}, {"session_id", &e.session_id, kMaxNameBytes},
      {"task_id", &e.task_id, kMaxNameBytes}, {"summary", &e.summary, kMaxTextBytes},
      {"input", &e.input, kMaxTextBytes},     {"output", &e.output, kMaxTextBytes},
      {"project_path", &e.project_path, kMaxPathBytes},
  };
  for (const auto& [name, value, max] : sized) {
    // A size equal to the limit passes; of several oversized members, the earliest in the table is
    // named.
    if (value->size() > max) return name;
  }
  return std::nullopt;
}

}  // namespace quillmark::protocol
