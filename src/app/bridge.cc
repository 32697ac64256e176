/*
 * Runs an operation of the App given its name and a JSON array of arguments, and answers with JSON
 * text or an error. A static table pairs each name with a string of argument kinds and a handler.
 * Call finds the row, parses the array and checks its length and kinds against that string before
 * the handler runs, so handlers index and convert their arguments without checks of their own.
 * Handlers turn what the App returns into JSON, and an exception from one comes back as an
 * ordinary error.
 */
#include "app/bridge.h"

#include <functional>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "base/json_decode.h"
#include "base/json_encode.h"
#include "base/thread_edge.h"

namespace quillmark::app {

namespace {

using nlohmann::json;
using Handler = std::function<Result<std::string>(App&, const json& args)>;

// Argument kinds, one letter each: s text, b boolean, o object.
struct Operation {
  std::string_view name;
  // One letter for each argument in order, so the length is also the count: "sb" means exactly
  // two, a text and then a boolean.
  std::string_view args;
  // Relies on Call having matched the arguments to args; run directly, it could index past the end
  // of the array.
  Handler run;
};

// The default case covers 'o' and any other letter alike. A new kind needs a case here and in
// HasKind, or it would be checked and described as an object.
const char* KindName(char kind) {
  switch (kind) {
    case 's':
      return "text";
    case 'b':
      return "a boolean";
    default:
      return "an object";
  }
}

bool HasKind(const json& v, char kind) {
  switch (kind) {
    case 's':
      return v.is_string();
    case 'b':
      return v.is_boolean();
    default:
      return v.is_object();
  }
}

// For operations without a value of their own: success becomes the JSON literal null, so the
// caller can parse the answer of each operation the same way.
Result<std::string> Done(const Status& s) {
  if (!s) return std::unexpected(s.error());
  return std::string("null");
}

// Quotes and escapes plain text as a JSON string, for App methods that return a bare word. Methods
// whose answer is JSON already must not pass through here, or they would be encoded twice.
std::string Text(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

// The reference points into args and holds only as long as that array does. get_ref throws if the
// element is not a string, which the 's' in the row's kinds rules out beforehand.
const std::string& Str(const json& args, size_t i) { return args[i].get_ref<const std::string&>(); }

// Built once, on the first call. Handlers get the App as a parameter and capture nothing, so the
// one table serves every Bridge.
const std::vector<Operation>& Table() {
  static const std::vector<Operation> table = {
      {"Snapshot", "", [](App& a, const json&) -> Result<std::string> { return a.Snapshot(); }},
      {"RedetectAgents", "",
       [](App& a, const json&) -> Result<std::string> { return a.RedetectAgents(); }},
      {"EnableAgent", "sb",
       [](App& a, const json& v) { return Done(a.EnableAgent(Str(v, 0), v[1].get<bool>())); }},
      {"SetAPIURL", "s", [](App& a, const json& v) { return Done(a.SetAPIURL(Str(v, 0))); }},
      {"SendCode", "s", [](App& a, const json& v) { return Done(a.SendCode(Str(v, 0))); }},
      {"VerifyCode", "ss",
       [](App& a, const json& v) { return Done(a.VerifyCode(Str(v, 0), Str(v, 1))); }},
      {"Logout", "", [](App& a, const json&) { return Done(a.Logout()); }},
      {"Account", "", [](App& a, const json&) { return a.Account(); }},
      {"History", "", [](App& a, const json&) { return a.History(); }},
      {"SavePreferences", "o",
       [](App& a, const json& v) -> Result<std::string> {
         // Members left out keep their current values.
         protocol::Preferences p = a.Config().preferences;
         // p is a local copy, so a decode that fails halfway leaves the App's preferences as they
         // were; nothing is saved until the whole object has been read.
         if (auto s = protocol::DecodePreferences(v[0], p); !s) return std::unexpected(s.error());
         return Done(a.SavePreferences(p));
       }},
      {"TestEmail", "", [](App& a, const json&) { return a.TestEmail(); }},
      {"NotificationStatus", "s",
       [](App& a, const json& v) { return a.NotificationStatus(Str(v, 0)); }},
      {"RemoveDevice", "s", [](App& a, const json& v) { return Done(a.RemoveDevice(Str(v, 0))); }},
      {"SetAutostart", "b",
       [](App& a, const json& v) { return Done(a.SetAutostart(v[0].get<bool>())); }},
      {"SetHideSecrets", "b",
       [](App& a, const json& v) { return Done(a.SetHideSecrets(v[0].get<bool>())); }},
      {"Show", "",
       [](App& a, const json&) {
         a.Show();
         return Done(Ok());
       }},
      {"Quit", "",
       [](App& a, const json&) {
         a.Quit();
         return Done(Ok());
       }},
      {"InitialLanguage", "",
       [](App& a, const json&) -> Result<std::string> { return Text(a.InitialLanguage()); }},
      {"CloseWindow", "", [](App& a, const json&) { return Done(a.CloseWindow()); }},
      {"CancelClose", "",
       [](App& a, const json&) {
         a.CancelClose();
         return Done(Ok());
       }},
      {"GetCloseState", "",
       [](App& a, const json&) -> Result<std::string> {
         return EncodeCloseState(a.GetCloseState());
       }},
      {"SetCloseBehavior", "s",
       [](App& a, const json& v) { return Done(a.SetCloseBehavior(Str(v, 0))); }},
      {"ResolveClose", "sb",
       [](App& a, const json& v) { return Done(a.ResolveClose(Str(v, 0), v[1].get<bool>())); }},
      {"GetTheme", "",
       [](App& a, const json&) -> Result<std::string> { return Text(a.GetTheme()); }},
      {"SetTheme", "s", [](App& a, const json& v) { return Done(a.SetTheme(Str(v, 0))); }},
      {"SetLanguage", "s", [](App& a, const json& v) { return Done(a.SetLanguage(Str(v, 0))); }},
      {"CodexConnection", "",
       [](App& a, const json&) -> Result<std::string> {
         return codex::EncodeStatus(a.CodexConnection());
       }},
      {"CheckCodexConnection", "",
       [](App& a, const json&) -> Result<std::string> {
         return codex::EncodeStatus(a.CheckCodexConnection());
       }},
      {"CodexRuntimeConnection", "s",
       [](App& a, const json& v) -> Result<std::string> {
         return codex::EncodeStatus(a.CodexRuntimeConnection(Str(v, 0)));
       }},
      {"PrepareCodexConsent", "",
       [](App& a, const json&) -> Result<std::string> {
         auto c = a.PrepareCodexConsent();
         if (!c) return std::unexpected(c.error());
         // The first star opens the Result, the second the pointer inside it.
         return codex::EncodeConsent(**c);
       }},
      {"PrepareCodexRuntimeConsent", "s",
       [](App& a, const json& v) -> Result<std::string> {
         auto c = a.PrepareCodexRuntimeConsent(Str(v, 0));
         if (!c) return std::unexpected(c.error());
         return codex::EncodeConsent(**c);
       }},
      {"ConfirmCodexConsent", "s",
       [](App& a, const json& v) -> Result<std::string> {
         auto st = a.ConfirmCodexConsent(Str(v, 0));
         if (!st) return std::unexpected(st.error());
         return codex::EncodeStatus(*st);
       }},
      {"CancelCodexConsent", "s",
       [](App& a, const json& v) {
         a.CancelCodexConsent(Str(v, 0));
         return Done(Ok());
       }},
      {"OpenCodexReview", "", [](App& a, const json&) { return Done(a.OpenCodexReview()); }},
      {"OpenCodexRuntimeReview", "s",
       [](App& a, const json& v) { return Done(a.OpenCodexRuntimeReview(Str(v, 0))); }},
      {"CopyCodexReviewCommand", "",
       [](App& a, const json&) { return Done(a.CopyCodexReviewCommand()); }},
      {"RepairCodexRuntime", "s",
       [](App& a, const json& v) { return Done(a.RepairCodexRuntime(Str(v, 0))); }},
      {"Diagnose", "", [](App& a, const json&) -> Result<std::string> { return a.Diagnose(); }},
      {"CheckForUpdate", "",
       [](App& a, const json&) -> Result<std::string> {
         auto r = a.CheckForUpdate();
         if (!r) return std::unexpected(r.error());
         return updater::EncodeRelease(*r);
       }},
      {"InstallUpdate", "", [](App& a, const json&) { return Done(a.InstallUpdate()); }},
  };
  return table;
}

// "Snapshot takes no arguments", "SendCode takes 1 argument: text", ...
std::string Usage(const Operation& op) {
  std::string out(op.name);
  if (op.args.empty()) return out + " takes no arguments";
  out += " takes " + std::to_string(op.args.size()) +
         (op.args.size() == 1 ? " argument: " : " arguments: ");
  // For EnableAgent, with kinds "sb", the text becomes "EnableAgent takes 2 arguments: text, a
  // boolean".
  for (size_t i = 0; i < op.args.size(); ++i) {
    if (i > 0) out += ", ";
    out += KindName(op.args[i]);
  }
  return out;
}

}  // namespace

std::vector<std::string> Bridge::Operations() {
  std::vector<std::string> out;
  for (const auto& op : Table()) out.emplace_back(op.name);
  return out;
}

// The checks run from the name to the array to its count to its kinds, and the first one that
// fails decides the message. Nothing reaches the App until all have passed.
Result<std::string> Bridge::Call(std::string_view name, std::string_view args) {
  const Operation* op = nullptr;
  for (const auto& o : Table()) {
    // The loop goes on to the end; the names in the table are distinct, so at most one row
    // matches.
    if (o.name == name) op = &o;
  }
  if (op == nullptr) return Fail("unknown operation: " + std::string(name));
  auto parsed = ParseJSON(args);
  // An operation without arguments still needs "[]"; empty text is not JSON and is refused here.
  if (!parsed || !parsed->is_array()) return Fail("the arguments must be a JSON array");
  // The count must match before the loop below, which indexes the array by the row's kinds.
  if (parsed->size() != op->args.size()) return Fail(Usage(*op));
  for (size_t i = 0; i < op->args.size(); ++i) {
    if (!HasKind((*parsed)[i], op->args[i])) return Fail(Usage(*op));
  }
  // Result has to hold something before the handler assigns it; this error is what it holds until
  // then.
  Result<std::string> result = Fail("internal error");
  // Failures come by two ways: an exception ends up in s, while an error the handler returns is in
  // result and passes through unchanged.
  if (auto s = CallCatching([&] { result = op->run(app_, *parsed); }); !s) {
    return std::unexpected(s.error());
  }
  return result;
}

}  // namespace quillmark::app
