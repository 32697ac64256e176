#include "app/settings.h"

#include "base/crypto.h"
#include "base/hex.h"
#include "base/json_decode.h"
#include "base/json_encode.h"
#include "base/utf8.h"
#include "platform/atomic_file.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace quillmark::settings {

using protocol::DecodePreferences;
using protocol::Preferences;

namespace {

// settings.json is small; the cap only keeps a runaway file from eating memory.
constexpr size_t kMaxSettingsBytes = size_t{1} << 30;
constexpr const char* kTooLargeMessage = "settings.json too large";
constexpr const char* kNotJSONMessage = "settings.json is not valid JSON";

Status TypeError(std::string_view key, std::string_view type) {
  return Fail("cannot read " + std::string(key) + " as " + std::string(type));
}

// An absent member leaves the list as it was, null empties it, and a null element becomes an empty
// string. The list is built aside and moved in at the end, so an element of the wrong type leaves
// out unchanged.
Status DecodeStringList(const nlohmann::json& object, std::string_view key,
                        std::vector<std::string>& out) {
  const auto* v = FindMember(object, key);
  if (v == nullptr) return Ok();
  if (v->is_null()) {
    out.clear();
    return Ok();
  }
  if (!v->is_array()) return TypeError(key, "list");
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const auto& e : *v) {
    if (e.is_null()) {
      list.emplace_back();
    } else if (e.is_string()) {
      list.push_back(e.get<std::string>());
    } else {
      return TypeError(key, "list of text");
    }
  }
  out = std::move(list);
  return Ok();
}

// Entries are added to the map already there; null removes the map's content, which
// normalisation then turns into an empty map anyway.
Status DecodeEnabled(const nlohmann::json& object, std::map<std::string, bool>& out) {
  const auto* v = FindMember(object, "enabled");
  if (v == nullptr) return Ok();
  if (v->is_null()) {
    out.clear();
    return Ok();
  }
  if (!v->is_object()) return TypeError("enabled", "object");
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it->is_null()) {
      // A null entry is stored as off rather than skipped, so it also overrides a true already in
      // the map.
      out[it.key()] = false;
    } else if (it->is_boolean()) {
      out[it.key()] = it->get<bool>();
    } else {
      return TypeError("enabled", "map of bool");
    }
  }
  return Ok();
}

Status DecodeConfig(const nlohmann::json& doc, Config& c) {
  if (doc.is_null()) return Ok();
  if (!doc.is_object()) return Fail("settings are not an object");
  if (auto s = DecodeStringList(doc, "codex_homes", c.codex_homes); !s) return s;
  for (auto [key, field] : {std::pair<std::string_view, std::string*>{"api_url", &c.api_url},
                            {"device_uid", &c.device_uid},
                            {"owner_id", &c.owner_id},
                            {"close_behavior", &c.close_behavior},
                            {"theme", &c.theme},
                            {"language", &c.language}}) {
    if (auto s = ReadString(doc, key, *field); !s) return s;
  }
  if (const auto* p = FindMember(doc, "preferences"); p != nullptr && !p->is_null()) {
    if (auto s = DecodePreferences(*p, c.preferences); !s) return s;
  }
  if (auto s = ReadBool(doc, "autostart", c.autostart); !s) return s;
  if (auto s = ReadBool(doc, "hide_secrets", c.hide_secrets); !s) return s;
  return DecodeEnabled(doc, c.enabled);
}

// Starts a new line with two spaces for each level: level 2 gives four spaces, level 0 none.
void Indent(std::string& out, int level) {
  out += '\n';
  out.append(static_cast<size_t>(level) * 2, ' ');
}

void Key(std::string& out, int level, std::string_view key) {
  Indent(out, level);
  AppendJSONString(out, key);
  out += ": ";
}


}  // namespace

// Creates the folder when needed, open to the owner only, so the returned path can be written to
// at once.
Result<std::string> Directory() {
  auto base = platform::ConfigDir();
  if (!base) return std::unexpected(base.error());
  std::string dir = platform::JoinPath(*base, "Quillmark");
  if (auto s = platform::MakeDirs(dir, 0700); !s) return std::unexpected(s.error());
  return dir;
}

// 16 random bytes become 32 hex digits. A failing random source is reported, and no weaker
// identity is made up in its place.
Result<std::string> NewDeviceUID() {
  auto bytes = RandomBytes(16);
  if (!bytes) return std::unexpected(bytes.error());
  return HexEncode(*bytes);
}

namespace {

// The defaults for what the file leaves open, and a new device identity when none is
// stored.
Status Normalise(Config& config) {
  if (config.theme != "light" && config.theme != "dark") config.theme = "dark";
  if (config.language != "zh" && config.language != "en") config.language.clear();
  if (config.close_behavior != "ask" && config.close_behavior != "tray" &&
      config.close_behavior != "quit") {
    config.close_behavior = "ask";
  }
  if (config.device_uid.empty()) {
    auto uid = NewDeviceUID();
    if (!uid) return std::unexpected(uid.error());
    config.device_uid = std::move(*uid);
  }
  return Ok();
}

// Each member on its own, so that one bad member costs only itself; the preferences
// likewise member by member.
void DecodeMembers(const std::vector<SalvagedMember>& members, Config& config) {
  for (const auto& m : members) {
    // Decoding into a copy means that a member failing halfway leaves no trace. With theme 7 and
    // autostart true, only the theme falls back to its default. One entry of enabled that is not a
    // boolean costs that whole map.
    Config trial = config;
    if (DecodeConfig(nlohmann::json::object({{m.key, m.value}}), trial)) {
      config = std::move(trial);
      continue;
    }
    // Member names match in any case, as in DecodeConfig.
    if (!m.value.is_object() || ToLowerText(m.key) != "preferences") continue;
    // Reached only when the preferences failed as a whole. Each one is tried alone on a copy, so
    // {"paused":"yes","privacy_mode":true} still yields the privacy setting.
    for (auto it = m.value.begin(); it != m.value.end(); ++it) {
      Preferences p = config.preferences;
      if (DecodePreferences(nlohmann::json::object({{it.key(), *it}}), p)) config.preferences = p;
    }
  }
}

}  // namespace

// The strict reader: a file that is too large, is not JSON or has a mistyped member is an error,
// and nothing on disk changes. After a failure config may be partly filled and must not be used.
Status Load(const std::string& dir, Config& config) {
  config = Config{};
  auto file = platform::ReadFileLimited(platform::JoinPath(dir, std::string(kSettingsFile)),
                                        kMaxSettingsBytes);
  if (!file) return std::unexpected(file.error());
  if (file->too_large) return Fail(kTooLargeMessage);
  // An empty file is no damage; it means defaults throughout.
  if (!file->data.empty()) {
    auto doc = ParseJSON(file->data);
    if (!doc) return Fail(kNotJSONMessage);
    if (auto s = DecodeConfig(*doc, config); !s) return s;
  }
  return Normalise(config);
}

// Returns nothing when the file was sound, or a Recovery when parts of it were lost. A file that
// cannot be read at all is an error and not damage, so it is never set aside.
Result<std::optional<Recovery>> LoadRecovering(const std::string& dir, Config& config) {
  const std::string path = platform::JoinPath(dir, std::string(kSettingsFile));
  config = Config{};
  auto file = platform::ReadFileLimited(path, kMaxSettingsBytes);
  if (!file) return std::unexpected(file.error());
  std::optional<std::string> damage;
  if (file->too_large) {
    // No members are collected in this case, so an oversized file comes back as plain defaults.
    damage = kTooLargeMessage;
  } else if (!file->data.empty()) {
    std::vector<SalvagedMember> members;
    if (auto doc = ParseJSON(file->data); !doc) {
      damage = kNotJSONMessage;
      // Members before the damage, when it is still recognisably an object.
      const size_t first = file->data.find_first_not_of(" \t\r\n");
      // Salvaging makes sense only for text that begins as an object; with anything else the
      // member list stays empty and the defaults apply.
      if (first != std::string::npos && file->data[first] == '{') {
        members = SalvageJSONMembers(file->data);
      }
    } else if (auto s = DecodeConfig(*doc, config); !s) {
      damage = s.error().message();
      // The failed decoding may have filled some fields, so it starts over from defaults and the
      // members are then replayed one by one.
      config = Config{};
      if (doc->is_object()) {
        for (auto it = doc->begin(); it != doc->end(); ++it) members.push_back({it.key(), *it});
      }
    }
    if (damage) DecodeMembers(members, config);
  }
  // Must be asked before Normalise, which fills in a missing identity and would make the answer
  // always yes.
  const bool uid_read = !config.device_uid.empty();
  if (auto s = Normalise(config); !s) return std::unexpected(s.error());
  if (!damage) return std::nullopt;
  return Recovery{.file = SetAsideDamaged(path, std::move(*damage), Now()),
                  .device_uid_kept = uid_read};
}

// The text tells the user to sign in again only when the device identity was lost, since the new
// one is unknown to the service.
std::string RecoveryNotice(const Recovery& r) {
  std::string out = DamagedNotice("设置文件", r.file);
  out += "；能读出的设置已保留，其余恢复为默认值。";
  if (!r.device_uid_kept) out += "设备标识已重新生成，请重新登录。";
  return out;
}

std::string EncodeConfig(const Config& c) {
  std::string out = "{";
  auto text = [&](std::string_view key, std::string_view value, bool last = false) {
    Key(out, 1, key);
    AppendJSONString(out, value);
    if (!last) out += ',';
  };
  if (!c.codex_homes.empty()) {
    Key(out, 1, "codex_homes");
    out += '[';
    for (size_t i = 0; i < c.codex_homes.size(); ++i) {
      Indent(out, 2);
      AppendJSONString(out, c.codex_homes[i]);
      if (i + 1 < c.codex_homes.size()) out += ',';
    }
    Indent(out, 1);
    out += "],";
  }
  text("api_url", c.api_url);
  text("device_uid", c.device_uid);
  text("owner_id", c.owner_id);
  Key(out, 1, "preferences");
  const Preferences& p = c.preferences;
  out += '{';
  Key(out, 2, "completed");
  out += JSONBool(p.completed);
  out += ',';
  Key(out, 2, "failed");
  out += JSONBool(p.failed);
  out += ',';
  Key(out, 2, "needs_input");
  out += JSONBool(p.needs_input);
  out += ',';
  Key(out, 2, "permission_required");
  out += JSONBool(p.permission);
  out += ',';
  Key(out, 2, "min_duration_seconds");
  out += std::to_string(p.min_duration);
  out += ',';
  Key(out, 2, "privacy_mode");
  out += JSONBool(p.privacy);
  out += ',';
  Key(out, 2, "paused");
  out += JSONBool(p.paused);
  Indent(out, 1);
  out += "},";
  Key(out, 1, "autostart");
  out += JSONBool(c.autostart);
  out += ',';
  if (!c.hide_secrets) {
    Key(out, 1, "hide_secrets");
    out += "false,";
  }
  text("close_behavior", c.close_behavior);
  text("theme", c.theme);
  if (!c.language.empty()) text("language", c.language);
  Key(out, 1, "enabled");
  if (c.enabled.empty()) {
    out += "{}";
  } else {
    // std::map keeps its keys in ascending byte order, as the file wants them.
    out += '{';
    size_t i = 0;
    for (const auto& [agent, on] : c.enabled) {
      Key(out, 2, agent);
      out += JSONBool(on);
      if (++i < c.enabled.size()) out += ',';
    }
    Indent(out, 1);
    out += '}';
  }
  Indent(out, 0);
  out += '}';
  return out;
}

Status Save(const std::string& dir, const Config& config) {
  const std::string path = platform::JoinPath(dir, std::string(kSettingsFile));
  const std::string data = EncodeConfig(config);
  // Unchanged bytes are not written again: a start on a full disk must not fail on them.
  if (auto file = platform::ReadFileLimited(path, kMaxSettingsBytes);
      file && !file->too_large && file->data == data) {
    return Ok();
  }
  return WriteFileAtomic(path, data, 0600);
}

}  // namespace quillmark::settings
