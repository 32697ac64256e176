/*
 * Records the user's trust in a set of Codex hooks in two phases. PrepareConsent asks the server
 * for the hooks and the configuration version and keeps them as a snapshot inside the Consent,
 * with an expiry. ConfirmConsent uses that consent up, takes a second snapshot over a new
 * connection, writes the hook hashes if both agree, and lists the hooks again to see the effect.
 * Below these two entry points failures travel as CallError, which mapConsentError turns into the
 * text the caller gets.
 */
#include "codex/consent.h"

#include <set>

#include "base/crypto.h"
#include "base/hex.h"
#include "base/json_decode.h"
#include "base/json_encode.h"
#include "codex/consent_internal.h"
#include "codex/discovery.h"
#include "codex/inspect.h"
#include "platform/fs.h"

namespace quillmark::codex {

namespace {

// Wraps one of the fixed consent texts as a call error, so it shares a return path with server
// failures and leaves mapConsentError unchanged.
std::unexpected<CallError> ConsentFail(std::string_view text) {
  return std::unexpected(CallError::Other(std::string(text)));
}

struct Layer {
  std::string type;
  std::string file;
  bool has_profile = false;  // a profile name, not absent or null
  std::string version;
};

// An absent or null list gives an empty vector rather than an error; readUserVersion then refuses
// it because no user layer is found. A null entry becomes a layer with default fields, which
// cannot pass for a "user" layer, while one malformed entry fails the whole result.
Result<std::vector<Layer>> DecodeLayers(const nlohmann::json& result) {
  if (!result.is_object()) return Fail("config/read result is not an object");
  std::vector<Layer> out;
  const auto* layers = FindMember(result, "layers");
  if (layers == nullptr || layers->is_null()) return out;
  if (!layers->is_array()) return Fail("layers is not a list");
  for (const auto& v : *layers) {
    Layer layer;
    if (!v.is_null()) {
      if (!v.is_object()) return Fail("layer is not an object");
      if (auto s = ReadString(v, "version", layer.version); !s) return std::unexpected(s.error());
      const auto* name = FindMember(v, "name");
      if (name != nullptr && !name->is_null()) {
        if (!name->is_object()) return Fail("layer name is not an object");
        if (auto s = ReadString(*name, "type", layer.type); !s) return std::unexpected(s.error());
        if (auto s = ReadString(*name, "file", layer.file); !s) return std::unexpected(s.error());
        if (const auto* p = FindMember(*name, "profile"); p != nullptr && !p->is_null()) {
          if (!p->is_string()) return Fail("profile is not text");
          // Set for an empty string too: a profile that is present, whatever its text, keeps the
          // layer from counting as the user's base configuration.
          layer.has_profile = true;
        }
      }
    }
    out.push_back(std::move(layer));
  }
  return out;
}

struct WriteResult {
  std::string status, file_path, version;
};

// Checks the shape alone; confirmOverConnection judges whether the values mean success.
Result<WriteResult> DecodeWriteResult(const nlohmann::json& result) {
  if (!result.is_object()) return Fail("config/batchWrite result is not an object");
  WriteResult w;
  if (auto s = ReadString(result, "status", w.status); !s) return std::unexpected(s.error());
  if (auto s = ReadString(result, "filePath", w.file_path); !s) return std::unexpected(s.error());
  if (auto s = ReadString(result, "version", w.version); !s) return std::unexpected(s.error());
  return w;
}

// Asks about a single directory, which is why selectConsentHooks insists on exactly one entry in
// the answer.
nlohmann::json HooksListParams(const std::string& cwd) {
  return {{"cwds", nlohmann::json::array({cwd})}};
}

}  // namespace

Error mapConsentError(const CallError& error) {
  switch (error.kind) {
    case CallError::Kind::kRejected:
      // The conflict code answers the "expectedVersion" sent with the write: the user can look
      // again and retry. Other rejections mean that this Codex does not accept the request.
      return Error(std::string(error.config_write_error_code == "configVersionConflict"
                                   ? kConsentChanged
                                   : kConsentUnsupported));
    case CallError::Kind::kDeadline:
      return Error(std::string(kConsentTimeout));
    case CallError::Kind::kOther:
      break;
  }
  return error.ToError();
}

CallResult<std::vector<Hook>> selectConsentHooks(const nlohmann::json& result,
                                                 const std::string& cwd,
                                                 const std::string& hooks_path,
                                                 const std::string& command) {
  auto entries = DecodeHookList(result);
  // The size test has to come before the access to the first entry. A hook list that reports
  // errors may be incomplete, so it is refused even if the needed hooks are in it.
  if (!entries || entries->size() != 1 || !relay::SamePath((*entries)[0].cwd, cwd) ||
      (*entries)[0].errors != 0) {
    return ConsentFail(kConsentUnsupported);
  }
  std::vector<Hook> out;
  std::set<std::string> keys;
  // Walking the required events, not the server's list, gives the result a fixed order. Snapshots
  // can then be compared position by position, however the server sorts its answer.
  for (const auto& event : RequiredEvents()) {
    const Hook* found = nullptr;
    int count = 0;
    for (const auto& hook : (*entries)[0].hooks) {
      if (IsManagedHook(hook, event, command, hooks_path)) found = &hook, ++count;
    }
    // Zero matches mean a missing hook and two a duplicate; both get the same text, since picking
    // one of two could trust the wrong entry.
    if (count != 1) return ConsentFail(kConsentMissingOrDuplicate);
    const Hook& h = *found;
    // Keys must differ between events because confirmOverConnection builds a JSON object from
    // them: two hooks with one key would leave a single hash there.
    if (h.key.empty() || keys.contains(h.key) || h.hash.empty() || h.source != "user" ||
        h.managed || h.handler != "command") {
      return ConsentFail(kConsentUnsupported);
    }
    if (!h.enabled) return ConsentFail(kConsentDisabledHook);
    // An unknown trust state is refused rather than taken for "untrusted", as its meaning for a
    // write is not known here.
    if (h.trust != "untrusted" && h.trust != "modified" && h.trust != "trusted") {
      return ConsentFail(kConsentUnsupported);
    }
    keys.insert(h.key);
    out.push_back(h);
  }
  return out;
}

CallResult<std::string> readUserVersion(ConsentRPC& rpc, const std::string& cwd,
                                        const std::string& config_path) {
  auto result = rpc.call("config/read", {{"cwd", cwd}, {"includeLayers", true}});
  if (!result) return std::unexpected(result.error());
  auto layers = DecodeLayers(*result);
  if (!layers) return ConsentFail(kConsentUnsupported);
  const Layer* user = nullptr;
  int count = 0;
  for (const auto& layer : *layers) {
    if (layer.type == "user" && !layer.has_profile && relay::SamePath(layer.file, config_path)) {
      user = &layer, ++count;
    }
  }
  // The count is tested first, since user is null when it is 0. An empty version is refused
  // because it could neither reveal a change nor guard the write.
  if (count != 1 || user->version.empty()) return ConsentFail(kConsentUnsupported);
  return user->version;
}

CallResult<ConsentSnapshot> prepareSnapshot(ConsentRPC& rpc, const std::string& cli,
                                            const std::string& cwd, const std::string& hooks_path,
                                            const std::string& command) {
  const std::string& home = rpc.codexHome();
  // The server must work in the folder that holds the hooks file; otherwise its configuration and
  // the hooks would belong to different homes.
  if (!relay::IsAbsPath(home) || !relay::SamePath(home, DirOf(hooks_path))) {
    return ConsentFail(kConsentUnsupported);
  }
  ConsentSnapshot snap;
  snap.cli = cli;
  snap.cwd = cwd;
  snap.hooks_path = hooks_path;
  snap.command = command;
  snap.config_path = relay::CleanPath(home + "/config.toml");
  // The version is read before and after the hook list. If the first read gives "v1" and the
  // second "v2", the configuration moved in between and the list may belong to either state, so
  // the snapshot is dropped.
  auto first = readUserVersion(rpc, cwd, snap.config_path);
  if (!first) return std::unexpected(first.error());
  auto listed = rpc.call("hooks/list", HooksListParams(cwd));
  if (!listed) return std::unexpected(listed.error());
  auto hooks = selectConsentHooks(*listed, cwd, hooks_path, command);
  if (!hooks) return std::unexpected(hooks.error());
  auto second = readUserVersion(rpc, cwd, snap.config_path);
  if (!second) return std::unexpected(second.error());
  if (*second != *first) return ConsentFail(kConsentChanged);
  snap.version = std::move(*first);
  snap.hooks = std::move(*hooks);
  return snap;
}

CallResult<Status> confirmOverConnection(ConsentRPC& rpc, const ConsentSnapshot& snap) {
  auto fresh = prepareSnapshot(rpc, snap.cli, snap.cwd, snap.hooks_path, snap.command);
  if (!fresh) return std::unexpected(fresh.error());
  if (fresh->version != snap.version || fresh->config_path != snap.config_path ||
      fresh->hooks != snap.hooks) {
    return ConsentFail(kConsentChanged);
  }
  // ConfirmConsent tested this before connecting, but the calls above take time; this is the last
  // test before the write.
  if (std::chrono::steady_clock::now() >= snap.expires) return ConsentFail(kConsentExpired);

  nlohmann::json trust = nlohmann::json::object();
  for (const auto& h : snap.hooks) {
    // Hooks already trusted are left out. With five hooks of which three are trusted, two hashes
    // are written; with five trusted, the write is skipped and the final check still runs.
    if (h.trust != "trusted") trust[h.key] = {{"trusted_hash", h.hash}};
  }
  if (!trust.empty()) {
    nlohmann::json edit = {
        {"keyPath", "hooks.state"}, {"mergeStrategy", "upsert"}, {"value", std::move(trust)}};
    // The expected version covers the gap between the fresh snapshot and the write: a
    // configuration changed in that time leads to a version conflict instead of being edited
    // unseen.
    nlohmann::json params = {{"edits", nlohmann::json::array({std::move(edit)})},
                             {"expectedVersion", snap.version},
                             {"filePath", snap.config_path},
                             {"reloadUserConfig", true}};
    auto written = rpc.call("config/batchWrite", params);
    if (!written) return std::unexpected(written.error());
    auto w = DecodeWriteResult(*written);
    if (!w || w->status != "ok" || !relay::SamePath(w->file_path, snap.config_path) ||
        w->version.empty()) {
      return ConsentFail(kConsentWriteNotConfirmed);
    }
  }

  auto listed = rpc.call("hooks/list", HooksListParams(snap.cwd));
  // By now the write may have taken effect, so a failed call is reported as an unknown result, not
  // as a plain failure or time-out.
  if (!listed) return ConsentFail(kConsentNotVerifiable);
  auto verified = selectConsentHooks(*listed, snap.cwd, snap.hooks_path, snap.command);
  if (!verified) return std::unexpected(verified.error());
  // Both lists follow the required-event order, so equal indices mean the same event. Apart from
  // the trust state nothing may differ, which catches a hook that was replaced during the write.
  for (size_t i = 0; i < snap.hooks.size(); ++i) {
    Hook expected = snap.hooks[i];
    expected.trust = "trusted";
    if ((*verified)[i] != expected) return ConsentFail(kConsentChanged);
  }
  Status st;
  st.state = kStateReady;
  st.detail = kDetailConfirmed;
  st.can_open = true;
  st.cli = snap.cli;
  st.command = snap.command;
  st.hooks = std::move(*verified);
  return st;
}

// Built by hand because nlohmann::json sorts object members by name, which would lose the
// documented order.
std::string EncodeConsent(const Consent& c) {
  std::string out = "{\"token\":";
  AppendJSONString(out, c.token);
  out += ",\"expires_at\":";
  AppendJSONString(out, FormatRFC3339(c.expires_at));
  out += ",\"cli\":";
  AppendJSONString(out, c.cli);
  out += ",\"command\":";
  AppendJSONString(out, c.command);
  out += ",\"config_path\":";
  AppendJSONString(out, c.config_path);
  out += ",\"hooks\":[";
  for (size_t i = 0; i < c.hooks.size(); ++i) {
    if (i > 0) out += ',';
    AppendHook(out, c.hooks[i]);
  }
  out += "]}";
  return out;
}

Result<std::shared_ptr<Consent>> PrepareConsent(const Deadline& deadline, const std::string& cli,
                                                const std::string& cwd,
                                                const std::string& hooks_path,
                                                const std::string& command) {
  // Measured before the server starts, so an executable replaced during preparation no longer fits
  // the recorded size and time at confirmation.
  auto exe = platform::StatPath(cli);
  if (!exe || !exe->exists) return Fail(std::string(kConsentUnsupported));
  auto conn = Connect(deadline, cli, cwd, DirOf(hooks_path));
  if (!conn) return std::unexpected(mapConsentError(conn.error()));
  auto snap = prepareSnapshot(**conn, cli, cwd, hooks_path, command);
  (*conn)->Close();
  if (!snap) return std::unexpected(mapConsentError(snap.error()));
  snap->cli_size = exe->size;
  snap->cli_time = exe->mtime_ns;

  auto random = RandomBytes(32);
  if (!random) return Fail(std::string(kConsentNoToken));
  // The limit is enforced on the steady clock, which a change of the system time cannot stretch;
  // the wall-clock time below is the one shown to the caller.
  snap->expires = std::chrono::steady_clock::now() + kConsentLifetime;

  auto consent = std::make_shared<Consent>();
  consent->token = HexEncode(*random);
  consent->expires_at = Now() + kConsentLifetime;
  consent->cli = cli;
  consent->command = command;
  consent->config_path = snap->config_path;
  consent->hooks = snap->hooks;
  // Must come after the copies above, because it moves the snapshot's contents away.
  ConsentAccess::snapshot(*consent) = std::make_shared<const ConsentSnapshot>(std::move(*snap));
  return consent;
}

Result<Status> ConfirmConsent(const Deadline& deadline, Consent* consent) {
  // The exchange stands last, so it runs only for a consent with a snapshot. Being atomic, it lets
  // one of two simultaneous calls through; the other sees true and gets the "expired" text. Later
  // failures do not reset it.
  if (consent == nullptr || !ConsentAccess::snapshot(*consent) ||
      ConsentAccess::used(*consent).exchange(true)) {
    return Fail(std::string(kConsentExpired));
  }
  const ConsentSnapshot& snap = *ConsentAccess::snapshot(*consent);
  if (std::chrono::steady_clock::now() >= snap.expires) return Fail(std::string(kConsentExpired));
  auto exe = platform::StatPath(snap.cli);
  if (!exe || !exe->exists || exe->size != snap.cli_size || exe->mtime_ns != snap.cli_time) {
    return Fail(std::string(kConsentChanged));
  }
  auto conn = Connect(deadline, snap.cli, snap.cwd, DirOf(snap.hooks_path));
  if (!conn) return std::unexpected(mapConsentError(conn.error()));
  auto status = confirmOverConnection(**conn, snap);
  (*conn)->Close();
  if (!status) return std::unexpected(mapConsentError(status.error()));
  return std::move(*status);
}

}  // namespace quillmark::codex
