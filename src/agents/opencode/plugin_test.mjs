// Tests of the OpenCode plugin, loaded as it ships (CRLF line endings, executable path filled
// in) and driven through a fake OpenCode host. The relay is a small shell script that stores
// its argument and standard input as one file per run.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const realSetTimeout = globalThis.setTimeout;
const sleep = (ms) => new Promise((resolve) => realSetTimeout(resolve, ms));

const here = path.dirname(fileURLToPath(import.meta.url));
const root = fs.mkdtempSync(path.join(os.tmpdir(), "qm-opencode-plugin-"));
after(() => fs.rmSync(root, { recursive: true, force: true }));

const HEADER = "// Quillmark managed OpenCode plugin v1";
const PLACEHOLDER = "__QUILLMARK_BINARY__";
const source = fs.readFileSync(path.join(here, "plugin.js"), "utf8");

const logDir = path.join(root, "relayed");
fs.mkdirSync(logDir);

function script(name, body) {
  const file = path.join(root, name);
  fs.writeFileSync(file, "#!/bin/sh\n" + body, { mode: 0o755 });
  return file;
}

// Each run writes "<argument>\n<payload>" to a file named by its process id, with shell
// built-ins only so that a busy machine does not push the relay past its time limit.
const RECORD = `IFS= read -r payload\nprintf '%s\\n%s' "$1" "$payload" > '${logDir}'/$$.json\n`;
const relay = script("relay", RECORD);
const hangPids = path.join(root, "hang-pids");
const hangingRelay = script("hanging-relay", RECORD + `echo $$ >> '${hangPids}'\nexec sleep 30\n`);

let loads = 0;
// The plugin as OpenCode receives it: CRLF text with the executable path as a JSON string.
async function load(binary) {
  const shipped = source.replace(/\n/g, "\r\n").replace(PLACEHOLDER, JSON.stringify(binary));
  const file = path.join(root, `quillmark-${++loads}.mjs`);
  fs.writeFileSync(file, shipped);
  return import(pathToFileURL(file).href);
}

const plugin = await load(relay);
const hangingPlugin = await load(hangingRelay);
const missingPlugin = await load(path.join(root, "no-such-relay"));

// Every relay run seen so far, in start order, with the time the test first saw it.
const seen = new Map();
function allRelayed() {
  for (const name of fs.readdirSync(logDir)) {
    if (seen.has(name)) continue;
    const text = fs.readFileSync(path.join(logDir, name), "utf8");
    const cut = text.indexOf("\n");
    let payload;
    try {
      payload = JSON.parse(text.slice(cut + 1));
    } catch {
      continue; // still being written
    }
    seen.set(name, { pid: parseInt(name, 10), word: text.slice(0, cut), payload, at: Date.now() });
  }
  return [...seen.values()].sort((a, b) => a.pid - b.pid);
}

// Table cases run side by side: each has its own host and project directory.
const eachCase = (cases, fn) => Promise.all(cases.map(fn));

let projects = 0;
// A fake OpenCode host with its own project directory, so each test sees only its payloads.
// `get` and `messages` stand in for the client's answers; both are recorded.
async function host({ get, messages, module = plugin } = {}) {
  const directory = path.join(root, `project-${++projects}`);
  const calls = { get: [], messages: [], messagesAt: [] };
  const client = {
    session: {
      get: async (req) => {
        calls.get.push(req);
        return get ? get(req.path.id) : { data: { id: req.path.id } };
      },
      messages: async (req) => {
        calls.messages.push(req);
        calls.messagesAt.push({ id: req.path.id, at: Date.now() });
        return messages ? messages(req.path.id) : { data: [] };
      },
    },
  };
  const hooks = await module.QuillmarkPlugin({ directory, client });
  const h = {
    directory,
    calls,
    hooks,
    send: (type, properties) => hooks.event({ event: { type, properties } }),
    runs: () => allRelayed().filter((r) => r.payload.cwd === directory),
    relayed: () => h.runs().map((r) => r.payload),
    async until(count, ms = 10000) {
      const deadline = Date.now() + ms;
      while (h.relayed().length < count) {
        if (Date.now() > deadline) {
          assert.fail(`expected ${count} payloads, got ${JSON.stringify(h.relayed())}`);
        }
        await sleep(10);
      }
      return h.relayed();
    },
    async waitFor(predicate, what, ms = 10000) {
      const deadline = Date.now() + ms;
      while (!predicate()) {
        if (Date.now() > deadline) assert.fail(`timed out waiting for ${what}`);
        await sleep(5);
      }
    },
  };
  return h;
}

// OpenCode event properties.
const created = (id, parentID) => ({ info: parentID ? { id, parentID } : { id } });
const userMessage = (sessionID, id) => ({ info: { id, sessionID, role: "user" } });
const assistantMessage = (sessionID, id) => ({ info: { id, sessionID, role: "assistant" } });
const status = (sessionID, type) => ({ sessionID, status: { type } });
const asked = (sessionID, id, permission = "bash") => ({ id, sessionID, permission });
const replied = (sessionID, requestID) => ({ sessionID, requestID });

// OpenCode messages as the client lists them.
const msg = (role, text, time = {}) => ({
  info: { role, time },
  parts: text === null ? [] : [{ type: "text", text }],
});
const TURN = [
  msg("user", "Fix the bug", { created: 10 }),
  msg("assistant", "Fixed it.", { created: 11, completed: 20 }),
];
const CONTENT = { prompt: "Fix the bug", last_assistant_message: "Fixed it." };

const IDLE = "session.idle";
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const label = (p) => `${p.session_id} ${p.hook_event_name}`;

// Starts a confirmed session with a running turn and waits for its UserPromptSubmit.
async function running(h, sid, count = 1) {
  h.send("session.created", created(sid));
  h.send("message.updated", userMessage(sid, "msg-" + sid));
  return count > 0 ? h.until(count) : [];
}

test("ships as a CRLF module holding the executable path and exporting only the factory", () => {
  assert.ok(!source.includes("\r"), "stored with LF line endings");
  assert.ok(source.startsWith(HEADER + "\n"));
  assert.equal(source.split(PLACEHOLDER).length, 2, "the placeholder appears once");
  // OpenCode calls every exported function as a plugin, so nothing else may be exported.
  assert.deepEqual(Object.keys(plugin), ["QuillmarkPlugin"]);
  assert.equal(typeof plugin.QuillmarkPlugin, "function");
});

test("a turn relays one prompt, its progress and one stop", async () => {
  const h = await host({ messages: () => ({ data: TURN }) });
  const base = { session_id: "ses_1", turn_id: "msg_1", cwd: h.directory };
  h.send("session.created", created("ses_1"));
  h.send("session.updated", created("ses_1"));
  for (let i = 0; i < 3; i++) h.send("message.updated", userMessage("ses_1", "msg_1"));
  h.send("session.status", status("ses_1", "busy"));
  h.send("message.updated", assistantMessage("ses_1", "msg_2"));
  h.send("session.idle", { sessionID: "ses_1" });
  h.send("session.status", status("ses_1", "idle"));
  const got = await h.until(3);
  await sleep(50);
  assert.deepEqual(h.relayed(), [
    { hook_event_name: "UserPromptSubmit", ...base, ...CONTENT },
    { hook_event_name: "AssistantProgress", ...base, ...CONTENT },
    { hook_event_name: "Stop", ...base, ...CONTENT },
  ]);
  assert.deepEqual(Object.keys(got[0]), [
    "hook_event_name",
    "session_id",
    "turn_id",
    "cwd",
    "prompt",
    "last_assistant_message",
  ]);
  assert.ok(allRelayed().every((r) => r.word === "quillmark-hook-opencode"));
  assert.deepEqual(h.calls.messages[0], { path: { id: "ses_1" }, query: { limit: 20 } });
  assert.equal(h.calls.get.length, 0, "a created session needs no lookup");
});

test("a busy status without a user message starts a turn of its own", async () => {
  const h = await host({ messages: () => ({ data: [] }) });
  h.send("session.created", created("s"));
  h.send("message.updated", assistantMessage("s", "a0")); // not active: nothing
  h.send("session.status", status("s", "busy"));
  h.send("session.status", status("s", "busy"));
  h.send("session.idle", { sessionID: "s" });
  h.send("session.idle", { sessionID: "s" });
  const [start, stop] = await h.until(2);
  await sleep(50);
  assert.equal(h.relayed().length, 2);
  assert.deepEqual(start, {
    hook_event_name: "UserPromptSubmit",
    session_id: "s",
    turn_id: start.turn_id,
    cwd: h.directory,
  });
  assert.match(start.turn_id, UUID);
  const empty = { prompt: "", last_assistant_message: "" };
  assert.deepEqual(stop, { ...start, hook_event_name: "Stop", ...empty });
});

test("a user message without an id gets a random turn id", async () => {
  const h = await host();
  h.send("session.created", created("s"));
  h.send("message.updated", { info: { sessionID: "s", role: "user" } });
  h.send("message.updated", { info: { sessionID: "s", role: "user" } });
  const [start] = await h.until(1);
  await sleep(50);
  assert.equal(h.relayed().length, 1);
  assert.match(start.turn_id, UUID);
});

test("errors end the turn as a failure, or as a session end when aborted", async () => {
  const cases = [
    { name: "provider error", error: { name: "APIError" }, want: "StopFailure" },
    { name: "error without a name", error: undefined, want: "StopFailure" },
    { name: "aborted", error: { name: "MessageAbortedError" }, want: "SessionEnd" },
  ];
  await eachCase(cases, async (c) => {
    const h = await host({ messages: () => TURN });
    await running(h, "s");
    h.send("session.error", { sessionID: "s", error: c.error });
    h.send("session.error", { sessionID: "s", error: c.error }); // no longer active
    h.send("session.error", { error: c.error }); // no session
    h.send("session.deleted", created("s"));
    const got = await h.until(3);
    assert.deepEqual(
      got.map((p) => p.hook_event_name),
      ["UserPromptSubmit", c.want, "SessionEnd"],
      c.name,
    );
    const base = { session_id: "s", turn_id: "msg-s", cwd: h.directory };
    assert.deepEqual(got[1], { hook_event_name: c.want, ...base, ...CONTENT }, c.name);
    assert.deepEqual(got[2], { hook_event_name: "SessionEnd", ...base }, c.name);
  });
});

test("a failure carries the error's text after the turn's reply", async () => {
  const long = "x".repeat(2000);
  const cases = [
    {
      name: "provider error with a message",
      error: { name: "APIError", data: { message: "Bad Request: model refused", statusCode: 400 } },
      reply: CONTENT.last_assistant_message + "\n\nBad Request: model refused",
    },
    { name: "message at the top", error: { name: "UnknownError", message: " boom " }, reply: CONTENT.last_assistant_message + "\n\nboom" },
    { name: "no reply yet", error: { name: "APIError", data: { message: "refused" } }, messages: [], reply: "", text: "refused" },
    { name: "blank message", error: { name: "APIError", data: { message: "  " } }, reply: CONTENT.last_assistant_message },
    { name: "message of another type", error: { name: "APIError", data: { message: 7 } }, reply: CONTENT.last_assistant_message },
    { name: "cut to the content limit", error: { name: "APIError", data: { message: long } }, cut: true },
  ];
  await eachCase(cases, async (c) => {
    const h = await host({ messages: () => c.messages ?? TURN });
    await running(h, "s");
    h.send("session.error", { sessionID: "s", error: c.error });
    const got = await h.until(2);
    assert.equal(got[1].hook_event_name, "StopFailure", c.name);
    if (c.cut) {
      assert.equal([...got[1].last_assistant_message].length, 1500, c.name);
      assert.ok(got[1].last_assistant_message.startsWith(CONTENT.last_assistant_message), c.name);
      return;
    }
    assert.equal(got[1].last_assistant_message, c.text ?? c.reply, c.name);
  });
});

test("the current turn's content comes from the latest messages", async () => {
  const failed = { failed: true };
  const cases = [
    { name: "bare list", answer: TURN, want: CONTENT },
    { name: "list in data", answer: { data: TURN }, want: CONTENT },
    {
      name: "sorted by completion, then creation time",
      answer: [
        msg("assistant", "second reply", { created: 3, completed: 9 }),
        msg("user", "second prompt", { created: 4 }),
        msg("assistant", "first reply", { created: 2, completed: 3 }),
        msg("user", "first prompt", { created: 1 }),
      ],
      want: { prompt: "second prompt", last_assistant_message: "second reply" },
    },
    {
      name: "position when no times are given",
      answer: [msg("user", "one"), msg("assistant", "two"), msg("user", "three")],
      want: { prompt: "three", last_assistant_message: "" },
    },
    {
      name: "messages without text are skipped",
      answer: [
        msg("user", "real prompt", { created: 1 }),
        msg("assistant", "reply", { created: 2 }),
        msg("user", null, { created: 3 }),
        msg("user", "   ", { created: 4 }),
        msg("assistant", null, { created: 5 }),
      ],
      want: { prompt: "real prompt", last_assistant_message: "reply" },
    },
    {
      name: "text parts joined, other parts left out",
      answer: [
        {
          info: { role: "user", time: { created: 1 } },
          parts: [
            { type: "text", text: "look at" },
            { type: "file", text: "ignored.png" },
            { type: "text", text: 42 },
            { type: "text", text: "this\r\nfile\r" },
          ],
        },
        msg("assistant", "  ok  ", { created: 2 }),
      ],
      want: { prompt: "look at\nthis\nfile", last_assistant_message: "ok" },
    },
    {
      name: "reply of an earlier turn is not this turn's",
      answer: [msg("assistant", "old", { created: 1 }), msg("user", "new", { created: 2 })],
      want: { prompt: "new", last_assistant_message: "" },
    },
    {
      name: "no user message in reach",
      answer: [msg("assistant", "step 21", { created: 1 })],
      want: { prompt: "", last_assistant_message: "step 21" },
    },
    { name: "request throws", answer: failed, want: {} },
    { name: "answer with an error only", answer: { error: { name: "NotFound" } }, want: {} },
    { name: "answer is not a list", answer: { data: { messages: TURN } }, want: {} },
  ];
  await eachCase(cases, async (c) => {
    const h = await host({
      messages: () => {
        if (c.answer === failed) throw new Error("offline");
        return c.answer;
      },
    });
    h.send("session.created", created("s"));
    h.send("session.status", status("s", "busy"));
    h.send("session.idle", { sessionID: "s" });
    const [, stop] = await h.until(2);
    const base = { session_id: "s", turn_id: stop.turn_id, cwd: h.directory };
    assert.deepEqual(stop, { hook_event_name: "Stop", ...base, ...c.want }, c.name);
  });
});

test("prompts are cut to 1500 code points and oversized metadata is dropped", async () => {
  const long = "😀".repeat(1600);
  const reply = "x".repeat(1500);
  const h = await host({ messages: () => [msg("user", "\r\n  " + long), msg("assistant", reply)] });
  await running(h, "s");
  const E128 = "é".repeat(128);
  const cases = [
    { id: "r1", permission: "p".repeat(80), want: { request_id: "r1", tool_name: "p".repeat(80) } },
    { id: "r2", permission: "p".repeat(81), want: { request_id: "r2", tool_name: "" } },
    { id: "r3", permission: " a\r\nb\0 ", want: { request_id: "r3", tool_name: "a  b " } },
    { id: E128, permission: "bash", want: { request_id: E128, tool_name: "bash" } },
    { id: "r".repeat(129), permission: "bash", want: { request_id: "", tool_name: "bash" } },
    { id: "r6", permission: 7, want: { request_id: "r6", tool_name: "" } },
  ];
  for (const c of cases) h.send("permission.asked", asked("s", c.id, c.permission));
  const got = (await h.until(1 + cases.length)).slice(1);
  const prompt = "😀".repeat(1500);
  const byRequest = Object.fromEntries(got.map((p) => [p.tool_name + "|" + p.request_id, p]));
  for (const c of cases) {
    const p = byRequest[c.want.tool_name + "|" + c.want.request_id];
    assert.ok(p, `payload for ${JSON.stringify(c.want)}`);
    assert.deepEqual(p, {
      hook_event_name: "Notification",
      session_id: "s",
      turn_id: "msg-s",
      cwd: h.directory,
      notification_type: "permission_prompt",
      ...c.want,
      prompt,
      last_assistant_message: reply,
    });
  }
});

// The 1200 ms delay runs on real timers: each session below plays one case, all at once.
test("a permission or question notifies only when left open for 1200 ms", async () => {
  const h = await host({ messages: () => TURN });
  for (const sid of ["answered", "open", "questions", "idle", "bad"]) await running(h, sid, 0);
  // Relays finish in any order, a slow one after later hooks: tell them apart by kind.
  const prompt = (p) => p.hook_event_name === "UserPromptSubmit";
  const rest = () => h.relayed().filter((p) => !prompt(p));
  await h.waitFor(() => h.relayed().filter(prompt).length === 5, "five prompts");

  // Answered in time (below): nothing.
  h.send("permission.asked", asked("answered", "p1"));

  // Left open and asked again, before and after the first ask was handled: one each.
  h.send("permission.asked", asked("open", "p2", "edit"));
  h.send("permission.asked", asked("open", "p2", "edit"));
  h.send("question.asked", { id: "q1", sessionID: "open", questions: [] });

  // A rejected question sends nothing; a permission reply does not cancel a question.
  h.send("question.asked", { id: "q2", sessionID: "questions", type: "choice" });
  h.send("question.asked", { id: "q3", sessionID: "questions", name: "pick" });
  h.send("question.rejected", replied("questions", "q2"));
  h.send("permission.replied", replied("questions", "q3"));

  // Not during a turn, or without a usable id: nothing.
  h.send("session.idle", { sessionID: "idle" });
  h.send("permission.asked", asked("idle", "p9"));
  h.send("permission.asked", { sessionID: "bad", id: 5, permission: "bash" });
  h.send("permission.asked", { sessionID: "bad", id: "", permission: "bash" });

  await sleep(300);
  h.send("permission.replied", replied("answered", "p1"));
  h.send("permission.asked", asked("open", "p2", "edit"));
  await h.until(9);
  const got = rest();
  // Each delay starts once the ask's content has been fetched.
  const fetched = (sid, n) => h.calls.messagesAt.filter((f) => f.id === sid)[n].at;
  const sentAt = (id) => h.runs().find((r) => r.payload.request_id === id).at;
  for (const [id, sid, n] of [["p2", "open", 1], ["q1", "open", 2], ["q3", "questions", 2]]) {
    const waited = sentAt(id) - fetched(sid, n);
    assert.ok(waited >= 1200, `${id} was sent ${waited} ms after it was asked`);
  }
  await sleep(1200);
  const base = { hook_event_name: "Notification", turn_id: "", cwd: h.directory, ...CONTENT };
  const key = (p) => `${p.session_id} ${p.hook_event_name} ${p.request_id ?? ""}`;
  assert.deepEqual(rest().map(key).sort(), [
    "idle Stop ",
    "open Notification p2",
    "open Notification q1",
    "questions Notification q3",
  ]);
  const find = (id) => got.find((p) => p.request_id === id);
  assert.deepEqual(find("p2"), {
    ...base,
    session_id: "open",
    turn_id: "msg-open",
    notification_type: "permission_prompt",
    request_id: "p2",
    tool_name: "edit",
  });
  assert.deepEqual(find("q1"), {
    ...base,
    session_id: "open",
    turn_id: "msg-open",
    notification_type: "elicitation_dialog",
    request_id: "q1",
    tool_name: "",
  });
  assert.equal(find("q3").tool_name, "pick");
});

// As OpenCode 1.19 asks: the question texts are the wait's text, the options are not sent.
test("a question's notification carries its readable question texts", async () => {
  const h = await host({ messages: () => [msg("user", "Pick a colour", { created: 10 })] });
  await running(h, "s");
  const option = { label: "Red", description: "A red button" };
  const questions = [
    { question: " Which colour?\r\n", header: "Colour", options: [option] },
    { question: "", header: "Empty" },
    { question: 7 },
    { header: "No question" },
    { question: "Which size?", options: [] },
  ];
  h.send("question.asked", { id: "q1", sessionID: "s", questions, tool: { callID: "c1" } });
  const [, wait] = await h.until(2);
  assert.deepEqual(wait.tool_input, { questions: [{ question: "Which colour?" }, { question: "Which size?" }] });
  assert.equal(wait.notification_type, "elicitation_dialog");
  assert.equal(wait.prompt, "Pick a colour");
  assert.equal(wait.last_assistant_message, "");
});

// OpenCode 1.19 ends a turn whose permission or question the user turned down as an idle
// session, without an error; unless the model went on after it.
test("a turn the user turned a request down in ends cancelled", async () => {
  const ask = ["permission.asked", asked("s", "p1")];
  const reject = ["permission.replied", { ...replied("s", "p1"), reply: "reject" }];
  const cases = [
    { name: "permission rejected", events: [ask, reject], want: "StopCancelled" },
    {
      name: "question rejected",
      events: [["question.asked", { id: "q1", sessionID: "s" }], ["question.rejected", replied("s", "q1")]],
      want: "StopCancelled",
    },
    { name: "permission granted", events: [ask, ["permission.replied", { ...replied("s", "p1"), reply: "once" }]], want: "Stop" },
    { name: "its message finished after", events: [ask, reject, ["message.updated", assistantMessage("s", "a1")]], want: "StopCancelled" },
    { name: "the model went on", events: [ask, reject, ["message.updated", assistantMessage("s", "a2")]], want: "Stop" },
    { name: "in an earlier turn", events: [ask, reject, ["message.updated", userMessage("s", "msg-2")]], want: "Stop" },
  ];
  await eachCase(cases, async (c) => {
    const h = await host();
    await running(h, "s");
    h.send("message.updated", assistantMessage("s", "a1"));
    for (const [type, props] of c.events) h.send(type, props);
    h.send(IDLE, { sessionID: "s" });
    const got = await h.until(c.events.some(([, p]) => p.info?.role === "user") ? 3 : 2);
    await sleep(100);
    assert.equal(h.relayed().at(-1).hook_event_name, c.want, c.name);
    assert.equal(h.relayed().length, got.length, c.name);
  });
});

test("idle, error and a new prompt cancel the session's open prompts", async () => {
  const enders = [
    { type: "session.idle", props: { sessionID: "s" }, want: "Stop" },
    { type: "session.status", props: status("s", "idle"), want: "Stop" },
    { type: "session.error", props: { sessionID: "s", error: { name: "E" } }, want: "StopFailure" },
    { type: "message.updated", props: userMessage("s", "msg-2"), want: "UserPromptSubmit" },
    { type: "session.deleted", props: created("s"), want: "SessionEnd" },
  ];
  // The cases share the wait for the delay.
  await Promise.all(
    enders.map(async (e) => {
      const h = await host({ messages: () => TURN });
      await running(h, "s");
      await running(h, "other", 2);
      h.send("permission.asked", asked("s", "p1"));
      h.send("question.asked", { id: "q1", sessionID: "s" });
      h.send("permission.asked", asked("other", "p1"));
      await h.waitFor(() => h.calls.messages.length === 5, "the asks");
      h.send(e.type, e.props);
      await h.until(4);
      await sleep(300);
      assert.deepEqual(
        h.relayed().slice(2).map(label),
        [`s ${e.want}`, "other Notification"],
        e.type,
      );
    }),
  );
});

test("sessions not seen being created are confirmed by a lookup first", async () => {
  const cases = [
    { name: "confirms", get: (id) => ({ data: { id } }), relayed: true, lookups: 1 },
    { name: "no parent", get: (id) => ({ data: { id, parentID: "" } }), relayed: true, lookups: 1 },
    { name: "parent", get: (id) => ({ data: { id, parentID: "p" } }), relayed: false, lookups: 1 },
    { name: "another session", get: () => ({ data: { id: "ses_x" } }), relayed: false, lookups: 3 },
    { name: "without data", get: (id) => ({ id }), relayed: false, lookups: 3 },
    { name: "fails", get: () => ({ error: { name: "NotFound" } }), relayed: false, lookups: 3 },
    {
      name: "throws",
      get: () => {
        throw new Error("offline");
      },
      relayed: false,
      lookups: 3,
    },
  ];
  await eachCase(cases, async (c) => {
    const h = await host({ get: c.get, messages: () => TURN });
    h.send("message.updated", userMessage("resumed", "m1"));
    h.send("session.status", status("resumed", "busy"));
    h.send("session.idle", { sessionID: "resumed" });
    // A session of the same host confirmed by its created event acts as the sentinel.
    await running(h, "fresh", 1);
    if (c.relayed) await h.until(3);
    await sleep(50);
    const resumed = h.relayed().filter((p) => p.session_id === "resumed");
    const want = c.relayed ? ["UserPromptSubmit", "Stop"] : [];
    assert.deepEqual(resumed.map((p) => p.hook_event_name), want, c.name);
    assert.deepEqual(h.calls.get, Array(c.lookups).fill({ path: { id: "resumed" } }), c.name);
  });
});

test("child sessions never produce payloads", async () => {
  const h = await host({ messages: () => TURN });
  h.send("session.created", created("child", "parent"));
  h.send("message.updated", userMessage("child", "m1"));
  h.send("session.status", status("child", "busy"));
  h.send("session.idle", { sessionID: "child" });
  h.send("session.deleted", created("child", "parent"));
  await running(h, "parent");
  await sleep(50);
  assert.deepEqual(h.relayed().map((p) => p.session_id), ["parent"]);
  assert.equal(h.calls.get.length, 0);
});

test("events are matched to a session by the rules for ids and types", async () => {
  // 128 code points but 129 UTF-16 units.
  const id128 = "s".repeat(127) + "😀";
  const cases = [
    // [case, type, properties, session id or null]
    ["sessionID first", IDLE, { sessionID: "a", info: { sessionID: "b", id: "c" } }, "a"],
    ["then info.sessionID", IDLE, { info: { sessionID: "b", id: "c" } }, "b"],
    ["then info.id of a session event", IDLE, { info: { id: "c" } }, "c"],
    ["not info.id of a message event", "message.updated", { info: { id: "c" } }, null],
    ["id of 128 characters", IDLE, { sessionID: id128 }, id128],
    ["id of 129 characters", IDLE, { sessionID: "s".repeat(129) }, null],
    ["empty id", IDLE, { sessionID: "" }, null],
    ["id not a string", IDLE, { sessionID: 12 }, null],
    ["unsubscribed type", "message.part.updated", { sessionID: "a" }, null],
    ["type not a string", [IDLE], { sessionID: "a" }, null],
  ];
  await eachCase(cases, async ([name, type, properties, sid]) => {
    const seen = [];
    const h = await host({
      get: (id) => {
        seen.push(id);
        return { data: { id } };
      },
    });
    h.hooks.event({ event: { type, properties } });
    await sleep(20);
    assert.deepEqual(seen, sid === null ? [] : [sid], name);
  });
});

test("malformed input never throws into OpenCode", async () => {
  const h = await host();
  const nasty = {
    get sessionID() {
      throw new Error("boom");
    },
  };
  const inputs = [
    undefined,
    null,
    {},
    { event: null },
    { event: "session.idle" },
    { event: { type: "session.idle" } },
    { event: { type: "session.idle", properties: null } },
    { event: { type: "session.idle", properties: nasty } },
    { event: { type: "message.updated", properties: { sessionID: "s", info: null } } },
    { event: { type: "session.created", properties: { info: { id: "s", parentID: 5 } } } },
  ];
  for (const input of inputs) await h.hooks.event(input);
  const noClient = await plugin.QuillmarkPlugin(undefined);
  await noClient.event({ event: { type: "session.idle", properties: { sessionID: "s" } } });
  // Without a client, a session seen being created still relays, only without content.
  const bare = await plugin.QuillmarkPlugin({ directory: h.directory });
  bare.event({ event: { type: "session.created", properties: created("bare") } });
  bare.event({ event: { type: "session.status", properties: status("bare", "busy") } });
  bare.event({ event: { type: "session.idle", properties: { sessionID: "bare" } } });
  const got = await h.until(2);
  assert.deepEqual(got[1], {
    hook_event_name: "Stop",
    session_id: "bare",
    turn_id: got[0].turn_id,
    cwd: h.directory,
  });
});

test("one slow session does not hold back another", { timeout: 10000 }, async () => {
  let release;
  const gate = new Promise((resolve) => (release = resolve));
  const h = await host({
    get: async (id) => {
      if (id === "slow") await gate;
      return { data: { id } };
    },
  });
  await h.hooks.event({ event: { type: "session.status", properties: status("slow", "busy") } });
  h.send("session.idle", { sessionID: "slow" });
  h.send("session.status", status("fast", "busy"));
  h.send("session.idle", { sessionID: "fast" });
  await h.until(2);
  assert.deepEqual(h.relayed().map(label), ["fast UserPromptSubmit", "fast Stop"]);
  release();
  await h.until(4);
  assert.deepEqual(h.relayed().slice(2).map(label), ["slow UserPromptSubmit", "slow Stop"]);
});

test("a client call that never answers is given up after 3000 ms", async () => {
  const never = new Promise(() => {});
  const h = await host({ get: (id) => (id === "lost" ? never : { data: { id } }), messages: () => never });
  const start = Date.now();
  h.send("session.status", status("lost", "busy"));
  h.send("session.idle", { sessionID: "lost" });
  h.send("session.status", status("s", "busy"));
  h.send("session.idle", { sessionID: "s" });
  // The confirmed session's turn goes on without its content; the unconfirmed one is dropped.
  await h.until(2, 10000);
  const waited = Date.now() - start;
  assert.ok(waited >= 2900, `the content was waited for (${waited} ms)`);
  assert.deepEqual(h.relayed().map(label), ["s UserPromptSubmit", "s Stop"]);
  assert.equal(h.relayed()[1].prompt, undefined);
  await sleep(3500);
  assert.deepEqual(h.relayed().map(label), ["s UserPromptSubmit", "s Stop"]);
});

test("a hanging relay is killed after 2500 ms and the session goes on", async () => {
  const h = await host({ module: hangingPlugin });
  const alive = (pid) => {
    try {
      process.kill(pid, 0);
      return true;
    } catch {
      return false;
    }
  };
  const start = Date.now();
  h.send("session.created", created("s"));
  h.send("session.status", status("s", "busy"));
  h.send("session.idle", { sessionID: "s" });
  h.send("session.status", status("other", "busy"));
  // The other session is not held up by the hanging relay.
  await h.until(2);
  assert.ok(Date.now() - start < 2000, "the other session went first");
  const [first] = h.relayed().filter((p) => p.session_id === "s");
  assert.equal(first.hook_event_name, "UserPromptSubmit");
  await h.until(3, 6000);
  const waited = Date.now() - start;
  assert.ok(waited >= 2400, `the stop waited for the first relay (${waited} ms)`);
  assert.equal(h.relayed().filter((p) => p.session_id === "s")[1].hook_event_name, "Stop");
  await h.waitFor(() => fs.existsSync(hangPids), "the pid list");
  const firstPid = Number(fs.readFileSync(hangPids, "utf8").split("\n")[0]);
  await h.waitFor(() => !alive(firstPid), "the hanging relay to be killed", 1000);
  // Let the remaining relays be killed before the test ends.
  await sleep(2600);
  for (const pid of fs.readFileSync(hangPids, "utf8").trim().split("\n").map(Number)) {
    assert.ok(!alive(pid), `relay ${pid} was killed`);
  }
});

test("a relay that cannot start is ignored", async () => {
  const h = await host({ module: missingPlugin, messages: () => TURN });
  h.send("session.created", created("s"));
  for (let i = 0; i < 3; i++) {
    h.send("session.status", status("s", "busy"));
    h.send("session.idle", { sessionID: "s" });
  }
  // Every stop fetches the content, so the chain went on past each failed start.
  await h.waitFor(() => h.calls.messages.length === 3, "three stops");
});

test("at most 4096 sessions are tracked: the oldest is evicted with its open prompts", async () => {
  const h = await host({ messages: () => TURN });
  await running(h, "s0");
  h.send("permission.asked", asked("s0", "p1"));
  await h.waitFor(() => h.calls.messages.length === 2, "the ask");
  await sleep(20);
  for (let i = 1; i <= 4096; i++) h.send("session.created", created("s" + i));
  h.send("message.updated", userMessage("s4096", "m"));
  await h.until(2);
  await sleep(1400);
  // s0 comes back as a stranger and must be looked up again.
  h.send("message.updated", userMessage("s0", "msg-s0-2"));
  await h.until(3);
  await sleep(50);
  assert.deepEqual(h.relayed().map(label), [
    "s0 UserPromptSubmit",
    "s4096 UserPromptSubmit",
    "s0 UserPromptSubmit",
  ]);
  assert.deepEqual(h.calls.get, [{ path: { id: "s0" } }]);
  // s1 was evicted in turn when s0 came back; s2 is still known.
  h.send("message.updated", userMessage("s2", "m"));
  await h.until(4);
  assert.deepEqual(h.calls.get, [{ path: { id: "s0" } }]);
});

test("events of a new session are dropped while 4096 sessions have work queued", async () => {
  const h = await host({ get: () => ({ error: { name: "NotFound" } }) });
  // All in one go, so no chain has finished when the last event arrives.
  for (let i = 0; i <= 4096; i++) h.send("session.created", created("s" + i));
  await sleep(50);
  h.send("message.updated", userMessage("s4096", "m"));
  h.send("message.updated", userMessage("s4095", "m"));
  const [got] = await h.until(1);
  assert.equal(got.session_id, "s4095");
  assert.deepEqual(h.calls.get, [{ path: { id: "s4096" } }]);
});
