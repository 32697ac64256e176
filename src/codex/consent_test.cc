/*
 * Drives preparation and confirmation against a scripted fake Codex server. A script is a list of
 * connections, and each connection is a list of expected requests with their answers, so a case
 * places its fault at one exact step and then compares the error text. The helpers build the
 * connection that succeeds; the tests bend one answer, cut the connection short or change the
 * Consent between the two phases. Start counts and recorded requests show what was asked of the
 * server and what was not.
 */
#include "codex/consent.h"

#include <functional>

#include <gtest/gtest.h>

#include "codex/consent_internal.h"
#include "codex/inspect.h"
#include "codex/testdata/fake_codex.h"
#include "platform/env.h"

namespace quillmark::codex {
namespace {

using namespace std::chrono_literals;
using fake::FakeCodex;
using nlohmann::json;

// The configuration version reported in both phases unless a case replaces it. It must also come
// back as expectedVersion in the write.
const std::string kVersion = "sha256:before";

json Hooks(const FakeCodex& f, const std::string& trust) { return fake::ManagedHooks(f, trust); }

// The four requests of a preparation, answered with these hooks.
std::vector<json> PrepareSteps(const FakeCodex& f, const json& hooks) {
  // config/read is answered twice because prepareSnapshot reads the version on both sides of the
  // hook listing. Confirmation begins with the same four requests, so this list also opens its
  // connection.
  return {fake::Init(f.home), fake::Answer("config/read", fake::Layers(f.config_path, kVersion)),
          fake::Answer("hooks/list", fake::HookList(f.cwd, hooks)),
          fake::Answer("config/read", fake::Layers(f.config_path, kVersion))};
}

// Joins the steps of one connection into the JSON array that a script holds per server start. The
// first list is taken by value, so the caller's copy stays as it was.
json Steps(std::vector<json> steps, const std::vector<json>& more = {}) {
  for (const auto& s : more) steps.push_back(s);
  return json(steps);
}

// A whole successful confirmation: the same snapshot, the write, the trusted hooks.
json ConfirmConnection(const FakeCodex& f, const json& before) {
  // Six requests in all. The hooks given here must be the ones used for preparation; otherwise the
  // comparison ends in kConsentChanged before the write is reached.
  return Steps(PrepareSteps(f, before),
               {fake::Answer("config/batchWrite", fake::WriteOK(f.config_path)),
                fake::Answer("hooks/list", fake::HookList(f.cwd, Hooks(f, "trusted")))});
}

// A failure is recorded without ending the test and gives null, so callers assert on the pointer
// before using it. The message after EXPECT_TRUE is only evaluated on failure, when an error
// exists.
std::shared_ptr<Consent> Prepare(const FakeCodex& f, Deadline deadline = Deadline::After(10s)) {
  auto consent = PrepareConsent(deadline, f.cli, f.cwd, f.hooks_path, f.command);
  EXPECT_TRUE(consent) << consent.error().message();
  return consent ? *consent : nullptr;
}

TEST(Consent, TrustsExactlyThePreparedHooks) {
  FakeCodex f;
  json before = Hooks(f, "untrusted");
  before[2]["trustStatus"] = "trusted";  // already trusted: not written again
  before[3]["trustStatus"] = "modified";
  // The first connection serves the preparation, the second the confirmation.
  f.Script({Steps(PrepareSteps(f, before)), ConfirmConnection(f, before)});

  auto consent = Prepare(f);
  ASSERT_TRUE(consent);
  EXPECT_EQ(consent->token.size(), 64u);
  EXPECT_EQ(consent->token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Now() has advanced since the preparation, so the remaining time can't exceed five minutes. The
  // lower bound leaves a slow run a whole minute.
  EXPECT_GT(consent->expires_at, Now() + 4min);
  EXPECT_LE(consent->expires_at, Now() + 5min);
  EXPECT_EQ(consent->cli, f.cli);
  EXPECT_EQ(consent->command, f.command);
  EXPECT_EQ(consent->config_path, f.config_path);
  ASSERT_EQ(consent->hooks.size(), 5u);
  // The consent shows the trust state found at preparation, not the one it will lead to.
  EXPECT_EQ(consent->hooks[3].trust, "modified");
  // The whole preparation runs over a single server start.
  EXPECT_EQ(f.Starts(), 1);

  auto st = ConfirmConsent(Deadline::After(10s), consent.get());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->state, kStateReady);
  EXPECT_EQ(st->detail, kDetailConfirmed);
  EXPECT_TRUE(st->can_open);
  EXPECT_EQ(st->cli, f.cli);
  EXPECT_EQ(st->command, f.command);
  ASSERT_EQ(st->hooks.size(), 5u);
  for (const auto& h : st->hooks) EXPECT_EQ(h.trust, "trusted");

  auto writes = f.Requests("config/batchWrite");
  ASSERT_EQ(writes.size(), 1u);
  json value;
  // Index 2 is missing because that hook was trusted from the start; the modified one at index 3
  // is written like the untrusted ones.
  for (int i : {0, 1, 3, 4}) {
    value[before[i]["key"].get<std::string>()] = {{"trusted_hash", before[i]["currentHash"]}};
  }
  // Comparing the complete parameters also catches an additional edit or member, not just a wrong
  // value.
  EXPECT_EQ(writes[0]["params"],
            json({{"edits",
                   {{{"keyPath", "hooks.state"}, {"mergeStrategy", "upsert"}, {"value", value}}}},
                  {"expectedVersion", kVersion},
                  {"filePath", f.config_path},
                  {"reloadUserConfig", true}}));
  // Without includeLayers the request would not ask for the layers that readUserVersion searches.
  auto reads = f.Requests("config/read");
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads[0]["params"], json({{"cwd", f.cwd}, {"includeLayers", true}}));
}

// With five trusted hooks the trust object stays empty, so the confirmation script goes from the
// four snapshot requests straight to the final listing. The status must still be ready.
TEST(Consent, AllTrustedWritesNothing) {
  FakeCodex f;
  f.Script({Steps(PrepareSteps(f, Hooks(f, "trusted"))),
            Steps(PrepareSteps(f, Hooks(f, "trusted")),
                  {fake::Answer("hooks/list", fake::HookList(f.cwd, Hooks(f, "trusted")))})});
  auto consent = Prepare(f);
  ASSERT_TRUE(consent);
  auto st = ConfirmConsent(Deadline::After(10s), consent.get());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->state, kStateReady);
  EXPECT_TRUE(f.Requests("config/batchWrite").empty());
}

// A default Consent without a snapshot is enough here, since encoding reads only the public
// members.
TEST(Consent, EncodesTheVisibleMembersOnly) {
  Consent c;
  c.token = "ab";
  // 1767225600 seconds after the start of 1970 is midnight UTC on 1 January 2026, the text
  // expected below.
  c.expires_at = Time(std::chrono::seconds(1767225600));
  c.cli = "/c";
  c.command = "q <x>";
  c.config_path = "/h/config.toml";
  c.hooks.push_back({.key = "k", .event = "stop", .enabled = true});
  EXPECT_EQ(
      EncodeConsent(c),
      R"({"token":"ab","expires_at":"2026-01-01T00:00:00Z","cli":"/c","command":"q \u003cx\u003e",)"
      R"("config_path":"/h/config.toml","hooks":[)" +
          EncodeHook(c.hooks[0]) + "]}");
  // An empty list must still appear as [], not vanish from the object.
  c.hooks.clear();
  EXPECT_NE(EncodeConsent(c).find(R"("hooks":[])"), std::string::npos);
}

// Each case differs from a working preparation in one respect, so the expected text can be traced
// to a single check. The cases cover the hook list, the configuration layers, the home directory
// and failures of the calls themselves.
TEST(Consent, PreparationRefusesWhatItCannotTrust) {
  FakeCodex f;
  // Builds a fresh set of hooks and changes one member of one hook; the other four stay valid.
  auto with = [&](int index, const std::string& member, json value) {
    json h = Hooks(f, "untrusted");
    h[index][member] = std::move(value);
    return h;
  };
  auto list_steps = [&](const json& hooks) { return Steps(PrepareSteps(f, hooks)); };
  // These connections end after the first config/read, because a bad layer list fails before the
  // hooks are asked for.
  auto read_steps = [&](const json& layers) {
    return Steps({fake::Init(f.home), fake::Answer("config/read", layers)});
  };
  json user_layer = fake::Layers(f.config_path, kVersion)["layers"][0];
  json stop_twice = Hooks(f, "untrusted");
  // The sixth hook is a copy of the stop hook under another key. Since its key is unique, the
  // refusal comes from counting matches per event, not from the check for repeated keys.
  stop_twice.push_back(with(4, "key", "other")[4]);
  json no_stop = Hooks(f, "untrusted");
  // Without index 4 the stop event has no match, so the count is 0 and gives the same text as a
  // count of 2.
  no_stop.erase(4);
  struct Case {
    const char* name;
    json steps;
    std::string_view error;
    // Ten seconds unless a case sets its own; the hanging server gets 300 ms so that the time-out
    // comes quickly.
    std::chrono::milliseconds deadline = 10s;
  } cases[] = {
      {"stop twice", list_steps(stop_twice), kConsentMissingOrDuplicate},
      {"stop missing", list_steps(no_stop), kConsentMissingOrDuplicate},
      {"stop switched off", list_steps(with(4, "enabled", false)), kConsentDisabledHook},
      {"imposed by an organisation", list_steps([&] {
         // Two checks refuse this hook: the managed flag, which comes first, and the trust word
         // "managed", which is not among the three accepted ones.
         json h = with(0, "isManaged", true);
         h[0]["trustStatus"] = "managed";
         return h;
       }()),
       kConsentUnsupported},
      {"from a project layer", list_steps(with(1, "source", "project")), kConsentUnsupported},
      {"not a command handler", list_steps(with(2, "handlerType", "prompt")), kConsentUnsupported},
      {"no key", list_steps(with(3, "key", "")), kConsentUnsupported},
      {"a key used twice", list_steps(with(3, "key", Hooks(f, "x")[0]["key"])),
       kConsentUnsupported},
      {"no hash", list_steps(with(4, "currentHash", "")), kConsentUnsupported},
      {"a trust word of a later Codex", list_steps(with(4, "trustStatus", "quarantined")),
       kConsentUnsupported},
      {"another working directory",
       Steps({fake::Init(f.home),
              fake::Answer("config/read", fake::Layers(f.config_path, kVersion)),
              fake::Answer("hooks/list", fake::HookList("/elsewhere", Hooks(f, "untrusted")))}),
       kConsentUnsupported},
      {"errors in the hooks",
       Steps({fake::Init(f.home),
              fake::Answer("config/read", fake::Layers(f.config_path, kVersion)),
              fake::Answer("hooks/list", fake::HookList(f.cwd, Hooks(f, "untrusted"), {"x"}))}),
       kConsentUnsupported},
      {"another home", Steps({fake::Init(f.cwd)}), kConsentUnsupported},
      {"no user layer", read_steps({{"layers", json::array()}}), kConsentUnsupported},
      {"two user layers", read_steps({{"layers", {user_layer, user_layer}}}), kConsentUnsupported},
      {"the user layer of a profile", read_steps({{"layers", {[&] {
                                                     // Type and file still match; the profile alone takes
                                                     // the layer out of the count, leaving no user layer.
                                                     json l = user_layer;
                                                     l["name"]["profile"] = "work";
                                                     return l;
                                                   }()}}}),
       kConsentUnsupported},
      {"a user layer of another file", read_steps(fake::Layers(f.home + "/other.toml", kVersion)),
       kConsentUnsupported},
      {"no version", read_steps(fake::Layers(f.config_path, "")), kConsentUnsupported},
      {"layers of the wrong shape", read_steps({{"layers", "x"}}), kConsentUnsupported},
      {"configuration changed while reading",
       Steps({fake::Init(f.home),
              fake::Answer("config/read", fake::Layers(f.config_path, kVersion)),
              fake::Answer("hooks/list", fake::HookList(f.cwd, Hooks(f, "untrusted"))),
              fake::Answer("config/read", fake::Layers(f.config_path, "sha256:other"))}),
       kConsentChanged},
      {"initialize refused", Steps({fake::Rejection("initialize", -32601, "")}),
       kConsentUnsupported},
      {"reading refused", Steps({fake::Init(f.home), fake::Rejection("config/read", -32600, "x")}),
       kConsentUnsupported},
      {"output ends", Steps({fake::Init(f.home), {{"method", "config/read"}, {"close", true}}}),
       kStreamClosed},
      {"too slow", Steps({fake::Init(f.home), {{"method", "config/read"}, {"hang", true}}}),
       kConsentTimeout, 300ms},
  };
  for (const auto& c : cases) {
    f.Script({c.steps});
    auto consent =
        PrepareConsent(Deadline::After(c.deadline), f.cli, f.cwd, f.hooks_path, f.command);
    ASSERT_FALSE(consent) << c.name;
    EXPECT_EQ(consent.error().message(), c.error) << c.name;
    // Removes the count left in the home directory, so that one case doesn't carry over into the
    // next.
    std::filesystem::remove(f.home + "/fake-count");
  }

  // No script is needed: the missing executable is noticed before a connection is opened.
  auto missing =
      PrepareConsent(Deadline::After(10s), f.dir / "no-codex", f.cwd, f.hooks_path, f.command);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), kConsentUnsupported);
}

// The preparation succeeds in each case, and the fault lies in the second connection. The text
// depends on how far the confirmation got: a stream that closes during initialize is passed on as
// kStreamClosed, while the same event after the write becomes kConsentNotVerifiable.
TEST(Consent, ConfirmationFailsClosed) {
  FakeCodex f;
  const json untrusted = Hooks(f, "untrusted");
  // Repeats the prepared state, so the comparison passes and the outcome depends on the steps in
  // more.
  auto same_snapshot = [&](std::vector<json> more) {
    return Steps(PrepareSteps(f, untrusted), more);
  };
  json trusted_list = fake::HookList(f.cwd, Hooks(f, "trusted"));
  struct Case {
    const char* name;
    json confirm;  // the second server start's steps
    std::string_view error;
    std::chrono::milliseconds deadline = 10s;
  } cases[] = {
      {"configuration version moved",
       Steps({fake::Init(f.home),
              fake::Answer("config/read", fake::Layers(f.config_path, "sha256:new")),
              fake::Answer("hooks/list", fake::HookList(f.cwd, untrusted)),
              fake::Answer("config/read", fake::Layers(f.config_path, "sha256:new"))}),
       kConsentChanged},
      {"a hook changed",
       Steps(PrepareSteps(f,
                          [&] {
                            json h = untrusted;
                            // One new hash among five hooks is enough to make the snapshots
                            // differ, although the configuration version is the same.
                            h[4]["currentHash"] = "sha256:edited";
                            return h;
                          }())),
       kConsentChanged},
      {"Codex saw a newer configuration",
       same_snapshot({fake::Rejection("config/batchWrite", -32600, "configVersionConflict")}),
       kConsentChanged},
      {"Codex refused the write",
       same_snapshot({fake::Rejection("config/batchWrite", -32600, "configValidationError")}),
       kConsentUnsupported},
      {"write not ok",
       same_snapshot({fake::Answer(
           "config/batchWrite",
           {{"status", "okOverridden"}, {"version", "v"}, {"filePath", f.config_path}})}),
       kConsentWriteNotConfirmed},
      {"written elsewhere",
       same_snapshot(
           {fake::Answer("config/batchWrite",
                         {{"status", "ok"}, {"version", "v"}, {"filePath", f.home + "/x.toml"}})}),
       kConsentWriteNotConfirmed},
      {"no new version",
       same_snapshot(
           {fake::Answer("config/batchWrite", {{"status", "ok"}, {"filePath", f.config_path}})}),
       kConsentWriteNotConfirmed},
      {"write answer of the wrong shape",
       same_snapshot({fake::Answer("config/batchWrite", json::array())}),
       kConsentWriteNotConfirmed},
      {"output ends before the verification",
       same_snapshot({fake::Answer("config/batchWrite", fake::WriteOK(f.config_path)),
                      {{"method", "hooks/list"}, {"close", true}}}),
       kConsentNotVerifiable},
      {"still untrusted afterwards",
       same_snapshot({fake::Answer("config/batchWrite", fake::WriteOK(f.config_path)),
                      fake::Answer("hooks/list", fake::HookList(f.cwd, untrusted))}),
       kConsentChanged},
      {"switched off afterwards",
       same_snapshot({fake::Answer("config/batchWrite", fake::WriteOK(f.config_path)),
                      fake::Answer("hooks/list", fake::HookList(f.cwd,
                                                                [&] {
                                                                  json h = Hooks(f, "trusted");
                                                                  // The hook is trusted but switched off.
                                                                  // selectConsentHooks checks enabled before the hooks
                                                                  // are compared with the snapshot, so the specific
                                                                  // text wins over kConsentChanged.
                                                                  h[0]["enabled"] = false;
                                                                  return h;
                                                                }()))}),
       kConsentDisabledHook},
      {"too slow to write", same_snapshot({{{"method", "config/batchWrite"}, {"hang", true}}}),
       kConsentTimeout, 300ms},
      {"server gone", Steps({{{"method", "initialize"}, {"close", true}}}), kStreamClosed},
  };
  for (const auto& c : cases) {
    f.Script({Steps(PrepareSteps(f, untrusted)), c.confirm});
    std::filesystem::remove(f.home + "/fake-count");
    // Prepare keeps its own ten seconds; the short deadline of a case applies only to the
    // confirmation.
    auto consent = Prepare(f);
    ASSERT_TRUE(consent) << c.name;
    auto st = ConfirmConsent(Deadline::After(c.deadline), consent.get());
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.error) << c.name;
  }
}

// These refusals have to come before a connection is opened, which the unchanged number of server
// starts proves.
TEST(Consent, ConfirmationThatNeverStartsCodex) {
  FakeCodex f;
  // The executable is a small wrapper, so that the test can change it.
  const std::string cli = f.dir / "codex-cli";
  // exec replaces the shell with the fake server, and "$@" hands on the arguments unchanged.
  testing::WriteAll(cli, "#!/bin/sh\nexec '" + std::string(FAKE_CODEX_SERVER) + "' \"$@\"\n");
  std::filesystem::permissions(cli, std::filesystem::perms::owner_all);
  const json untrusted = Hooks(f, "untrusted");
  // The four cases use one connection each, for their preparation. Two are left over, so an
  // unexpected start would find a script and show up in the count.
  std::vector<json> connections(6, Steps(PrepareSteps(f, untrusted)));
  f.Script(connections);
  // Prepare can't be used here because it passes f.cli, not the wrapper.
  auto prepare = [&] {
    auto c = PrepareConsent(Deadline::After(10s), cli, f.cwd, f.hooks_path, f.command);
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
  };

  struct Case {
    const char* name;
    // Runs between preparation and confirmation and changes either the consent or the executable.
    std::function<void(Consent&)> meddle;
    std::string_view error;
  } cases[] = {
      {"expired",
       [](Consent& c) {
         auto& snap = ConsentAccess::snapshot(c);
         // The snapshot is const behind its pointer, so the test alters a copy and swaps the
         // pointer. One millisecond in the past satisfies the expiry check at once.
         auto copy = *snap;
         copy.expires = std::chrono::steady_clock::now() - 1ms;
         snap = std::make_shared<const ConsentSnapshot>(copy);
       },
       kConsentExpired},
      {"already used", [](Consent& c) { ConsentAccess::used(c) = true; }, kConsentExpired},
      {"no snapshot", [](Consent& c) { ConsentAccess::snapshot(c).reset(); }, kConsentExpired},
      {"executable updated",
       [&](Consent&) { testing::WriteAll(cli, testing::ReadAll(cli) + "# 0.178\n"); },
       kConsentChanged},
  };
  for (const auto& c : cases) {
    auto consent = prepare();
    ASSERT_TRUE(consent) << c.name;
    // Counted after the preparation, so that only a start made by the confirmation could change
    // it.
    const int starts = f.Starts();
    c.meddle(*consent);
    auto st = ConfirmConsent(Deadline::After(10s), consent.get());
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.error) << c.name;
    EXPECT_EQ(f.Starts(), starts) << c.name;
  }

  auto none = ConfirmConsent(Deadline::After(10s), nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), kConsentExpired);
}

TEST(Consent, AnAttemptUsesTheConsentUp) {
  FakeCodex f;
  const json untrusted = Hooks(f, "untrusted");
  // The third connection would succeed. If the second attempt got that far it would pass, so its
  // refusal can only come from the consent being used up.
  f.Script({Steps(PrepareSteps(f, untrusted)),
            Steps({fake::Init(f.home), {{"method", "config/read"}, {"close", true}}}),
            ConfirmConnection(f, untrusted)});
  auto consent = Prepare(f);
  ASSERT_TRUE(consent);
  auto first = ConfirmConsent(Deadline::After(10s), consent.get());
  // The stream closes at config/read, before a write. Even so, the consent is not given back.
  ASSERT_FALSE(first);
  auto second = ConfirmConsent(Deadline::After(10s), consent.get());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), kConsentExpired);
  // One start for the preparation and one for the first attempt; the second attempt is refused
  // without a start.
  EXPECT_EQ(f.Starts(), 2);
}

// Two rejections share the code -32600 and differ only in the name of the write error, which alone
// decides between changed and unsupported. Texts of kind kOther must come out word for word,
// including one that is already a consent text.
TEST(Consent, ErrorMapping) {
  struct Case {
    CallError error;
    std::string_view want;
  } cases[] = {
      {{CallError::Kind::kRejected, std::string(kRejected), -32600, "configVersionConflict"},
       kConsentChanged},
      {{CallError::Kind::kRejected, std::string(kRejected), -32600, ""}, kConsentUnsupported},
      {CallError::DeadlinePassed(), kConsentTimeout},
      {CallError::Other("start codex: No such file or directory"),
       "start codex: No such file or directory"},
      {CallError::Other(std::string(kConsentChanged)), kConsentChanged},
  };
  for (const auto& c : cases) EXPECT_EQ(mapConsentError(c.error).message(), c.want);
}

}  // namespace
}  // namespace quillmark::codex
