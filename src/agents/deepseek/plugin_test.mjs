// Tests of the DeepSeek Harness plugin, loaded as it ships (CRLF line endings) and driven
// through a fake Harness host against a recording HTTP server on 127.0.0.1.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { setTimeout as delay } from "node:timers/promises";

const here = path.dirname(fileURLToPath(import.meta.url));
const home = fs.mkdtempSync(path.join(os.tmpdir(), "qm-dsh-plugin-"));
process.env.HOME = home;
const runDir = path.join(home, ".quillmark", "run");
const runtimeFile = path.join(runDir, "runtime.json");
fs.mkdirSync(runDir, { recursive: true });
after(() => fs.rmSync(home, { recursive: true, force: true }));

const SECRET = "0123456789abcdef".repeat(4);
const QUIET_MS = 80; // long enough for a stray loopback request to show up

const source = fs.readFileSync(path.join(here, "plugin.js"), "utf8");
const shipped = path.join(home, "index.mjs");
fs.writeFileSync(shipped, source.replace(/\n/g, "\r\n"));
const plugin = await import(pathToFileURL(shipped).href);

function writeRuntime(value) {
  fs.writeFileSync(runtimeFile, typeof value === "string" ? value : JSON.stringify(value));
}

// An HTTP server recording every request; answers 204 like the hook endpoint. On
// 127.0.0.1, or at a Unix socket path.
async function startRecorder(socketPath) {
  const received = [];
  let wake = () => {};
  const server = http.createServer((req, res) => {
    let raw = "";
    req.setEncoding("utf8");
    req.on("data", (chunk) => (raw += chunk));
    req.on("end", () => {
      received.push({ method: req.method, url: req.url, headers: req.headers, raw });
      res.writeHead(204);
      res.end();
      wake();
    });
  });
  if (socketPath) fs.rmSync(socketPath, { force: true });
  await new Promise((resolve) =>
    socketPath ? server.listen(socketPath, resolve) : server.listen(0, "127.0.0.1", resolve),
  );
  const rec = {
    port: socketPath ? 0 : server.address().port,
    received,
    bodies: () => received.map((r) => JSON.parse(r.raw)),
    async until(count, ms = 5000) {
      const deadline = Date.now() + ms;
      while (received.length < count) {
        if (Date.now() > deadline) {
          assert.fail(`expected ${count} requests, got ${received.length}`);
        }
        await new Promise((resolve) => {
          wake = resolve;
          setTimeout(resolve, 50);
        });
      }
    },
    close() {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
  return rec;
}

// The part of the Harness plugin host the plugin relies on.
function fakeHost() {
  const handlers = new Map();
  const cleanups = [];
  const ctx = {
    on(event, handler) {
      if (!handlers.has(event)) handlers.set(event, []);
      handlers.get(event).push(handler);
      return () => {};
    },
    effect(fn) {
      const cleanup = fn();
      if (typeof cleanup === "function") cleanups.push(cleanup);
      return () => {};
    },
  };
  return {
    ctx,
    emit(event, ...args) {
      for (const handler of handlers.get(event) ?? []) handler(...args);
    },
    dispose() {
      for (const cleanup of cleanups.splice(0)) cleanup();
    },
  };
}

// A recorder named in runtime.json and a freshly applied plugin whose hello has arrived.
async function setup(t) {
  const rec = await startRecorder();
  t.after(() => rec.close());
  writeRuntime({ port: rec.port, secret: SECRET });
  const host = fakeHost();
  plugin.apply(host.ctx);
  await rec.until(1);
  const sent = async (action, expected) => {
    const before = rec.received.length;
    action();
    if (expected.length === 0) await delay(QUIET_MS);
    else await rec.until(before + expected.length);
    const got = rec.bodies().slice(before);
    const bySession = (a, b) => String(a.session_id).localeCompare(String(b.session_id));
    if (expected.length > 1) {
      got.sort(bySession);
      expected = [...expected].sort(bySession);
    }
    // Member order is part of the format.
    assert.deepEqual(got.map(Object.keys), expected.map(Object.keys));
    assert.deepEqual(got, expected);
  };
  return { rec, host, sent };
}

const P = "quillmark-dsh-v1";
const S1 = { id: "s1", header: { cwd: "/home/dev/work/alpha/" } };
const S2 = { id: "s2", header: { cwd: "/home/dev/work/beta" } };
const ev = (type, data) => ({ type, data });
const text = (...parts) => parts.map((t) => ({ type: "text", text: t }));
const ASK = "ask_user_question";
const completed = { kind: "completed" };
const userMessage = (content) => ev("user/message", { source: { kind: "user" }, content });
const A = { session_id: "s1", project: "alpha" };
const B = { session_id: "s2", project: "beta" };
// A message as sent: members in the order given.
const msg = (type, ...members) => Object.assign({ protocol: P, type }, ...members);

test("ships as a CRLF module and says hello over the hook endpoint", async (t) => {
  assert.ok(!source.includes("\r"), "the source is stored with LF line endings");
  assert.equal(plugin.name, "quillmark-notify");
  assert.equal(typeof plugin.apply, "function");

  const { rec } = await setup(t);
  const [hello] = rec.received;
  assert.equal(hello.method, "POST");
  assert.equal(hello.url, "/hook?agent=deepseek");
  assert.equal(hello.headers.authorization, "Bearer " + SECRET);
  assert.equal(hello.headers["content-type"], "application/json");
  assert.equal(hello.raw, '{"protocol":"quillmark-dsh-v1","type":"plugin_hello"}');
});

test("each Harness event sends its message, in the order the events arrive", async (t) => {
  const { host, sent } = await setup(t);
  const s1 = { session_id: "s1", project: "alpha" };
  const prompt = "Fix the bug\n\nplease";
  const steps = [
    ["turn/start", ev("turn/start", { turn: 7 }), [{ type: "turn_started", ...s1, turn_id: "7" }]],
    [
      "user message from the system",
      ev("user/message", { source: { kind: "system" }, content: text("injected") }),
      [],
    ],
    [
      "user message",
      ev("user/message", {
        source: { kind: "user" },
        content: [...text("  Fix the bug\r\n"), { type: "image" }, ...text("please")],
      }),
      [{ type: "turn_content", ...s1, turn_id: "7", prompt }],
    ],
    [
      "empty user message",
      ev("user/message", { source: { kind: "user" }, content: text("   ") }),
      [],
    ],
    [
      "assistant message of the turn",
      ev("assistant/message", { turn: 7, message: { content: text("Done.") } }),
      [],
    ],
    [
      "assistant message without a turn",
      ev("assistant/message", { message: { content: text("Done, really.") } }),
      [],
    ],
    [
      "assistant message of an older turn",
      ev("assistant/message", { turn: 6, message: { content: text("stale") } }),
      [],
    ],
    [
      "empty assistant message",
      ev("assistant/message", { turn: 7, message: { content: [] } }),
      [],
    ],
    [
      "approval asked",
      ev("approval/asked", { id: "ap1", turn: 7 }),
      [
        {
          type: "attention_requested",
          kind: "approval",
          ...s1,
          turn_id: "7",
          request_id: "ap1",
          prompt,
          output: "Done, really.",
        },
      ],
    ],
    [
      "approval decided",
      ev("approval/decided", { id: "ap1" }),
      [{ type: "attention_resolved", kind: "approval", ...s1, request_id: "ap1" }],
    ],
    ["another tool call", ev("tool/call", { name: "read_file", callId: "c0" }), []],
    [
      "question asked by tool call",
      ev("tool/call", { name: "ask_user_question", callId: "q1", turn: 7 }),
      [
        {
          type: "attention_requested",
          kind: "question",
          ...s1,
          turn_id: "7",
          request_id: "q1",
          prompt,
          output: "Done, really.",
        },
      ],
    ],
    [
      "result of another call",
      ev("tool/result", { message: { source: { callId: "c0" } } }),
      [],
    ],
    [
      "question answered",
      ev("tool/result", { message: { source: { callId: "q1" } } }),
      [{ type: "attention_resolved", kind: "question", ...s1, request_id: "q1" }],
    ],
    [
      "question answered again",
      ev("tool/result", { message: { source: { callId: "q1" } } }),
      [],
    ],
    [
      "question asked from code",
      ev("tool/code-dispatch-start", { name: "ask_user_question", subCallId: "sub1", callId: "x" }),
      [
        {
          type: "attention_requested",
          kind: "question",
          ...s1,
          turn_id: "",
          request_id: "sub1",
          prompt,
          output: "Done, really.",
        },
      ],
    ],
    [
      "code dispatch of another tool",
      ev("tool/code-dispatch-start", { name: "bash", subCallId: "sub0" }),
      [],
    ],
    [
      "question from code answered",
      ev("tool/code-dispatch", { subCallId: "sub1" }),
      [{ type: "attention_resolved", kind: "question", ...s1, request_id: "sub1" }],
    ],
    ["question from code answered again", ev("tool/code-dispatch", { subCallId: "sub1" }), []],
    [
      "turn end",
      ev("turn/end", { turn: 7, reason: { kind: "completed" } }),
      [
        {
          type: "turn_ended",
          ...s1,
          turn_id: "7",
          reason_kind: "completed",
          prompt,
          output: "Done, really.",
        },
      ],
    ],
    [
      "approval asked between turns",
      ev("approval/asked", { id: "ap2" }),
      [{ type: "attention_requested", kind: "approval", ...s1, turn_id: "", request_id: "ap2" }],
    ],
    ["next turn", ev("turn/start", { turn: 8 }), [{ type: "turn_started", ...s1, turn_id: "8" }]],
    [
      "end of a turn that is not the remembered one",
      ev("turn/end", { turn: 9, reason: { kind: "error" } }),
      [{ type: "turn_ended", ...s1, turn_id: "9", reason_kind: "error" }],
    ],
    [
      "user message after the turn was forgotten",
      ev("user/message", { source: { kind: "user" }, content: text("late") }),
      [],
    ],
    ["unknown event", ev("tool/progress", { turn: 8 }), []],
  ];
  for (const [label, event, expected] of steps) {
    await t.test(label, () =>
      sent(
        () => host.emit("session/event", S1, event),
        expected.map((m) => ({ protocol: P, ...m })),
      ),
    );
  }

  const statuses = [
    ["busy agent", { agent: { session: S1 }, status: "busy" }, []],
    ["idle agent", { agent: { session: S1 }, status: "idle" }, [{ type: "agent_idle", ...s1 }]],
    [
      "idle agent without a session id",
      { agent: { session: { header: { cwd: "/x/gamma" } } }, status: "idle" },
      [{ type: "agent_idle", session_id: "", project: "gamma" }],
    ],
  ];
  for (const [label, update, expected] of statuses) {
    await t.test(label, () =>
      sent(
        () => host.emit("agent/status", update),
        expected.map((m) => ({ protocol: P, ...m })),
      ),
    );
  }

  await t.test("session disposed", () =>
    sent(
      () => host.emit("session/disposed", S1),
      [{ protocol: P, type: "session_disposed", ...s1 }],
    ),
  );
});

test("session metadata: id, header id, and project only when known", async (t) => {
  const { host, sent } = await setup(t);
  const long = (n) => "p".repeat(n);
  const cases = [
    ["id and cwd", { id: "a", header: { cwd: "/w/alpha" } }, { session_id: "a", project: "alpha" }],
    ["header id", { header: { id: "b", cwd: "/w/beta//" } }, { session_id: "b", project: "beta" }],
    [
      "Windows cwd",
      { id: "c", header: { cwd: "C:\\Users\\dev\\gamma\\" } },
      { session_id: "c", project: "gamma" },
    ],
    ["no header", { id: "d" }, { session_id: "d" }],
    ["root cwd", { id: "e", header: { cwd: "/" } }, { session_id: "e" }],
    ["cwd not text", { id: "f", header: { cwd: 42 } }, { session_id: "f" }],
    ["cwd of 501", { id: "g", header: { cwd: "/" + long(500) } }, { session_id: "g" }],
    [
      "project of 100",
      { id: "h", header: { cwd: "/w/" + long(100) } },
      { session_id: "h", project: long(100) },
    ],
    ["project of 101", { id: "i", header: { cwd: "/w/" + long(101) } }, { session_id: "i" }],
    [
      "id trimmed, line breaks blanked",
      { id: " j\r\nk ", header: { cwd: " /w/delta " } },
      { session_id: "j  k", project: "delta" },
    ],
    ["id not text", { id: 12, header: { id: "m" } }, { session_id: "m" }],
  ];
  for (const [label, session, meta] of cases) {
    await t.test(label, async () => {
      await sent(
        () => host.emit("session/event", session, ev("turn/start", { turn: 1 })),
        [{ protocol: P, type: "turn_started", ...meta, turn_id: "1" }],
      );
      await sent(
        () => host.emit("agent/status", { agent: { session }, status: "idle" }),
        [{ protocol: P, type: "agent_idle", ...meta }],
      );
    });
  }

  await t.test("events of a session without id, or that are not objects, are ignored", () =>
    sent(() => {
      host.emit("session/event", { header: { cwd: "/w/x" } }, ev("turn/start", { turn: 1 }));
      host.emit("session/event", { id: "  " }, ev("turn/start", { turn: 1 }));
      host.emit("session/event", { id: 5 }, ev("turn/start", { turn: 1 }));
      host.emit("session/event", S1, null);
      host.emit("session/event", S1, "turn/start");
      host.emit("session/event", S1, [ev("turn/start", { turn: 1 })]);
    }, []),
  );
});

test("texts are cleaned and cut", async (t) => {
  const { host, sent } = await setup(t);
  const smile = "\u{1F600}";
  const approval = (data) => () => host.emit("session/event", S2, ev("approval/asked", data));
  const requested = (members) => [msg("attention_requested", { kind: "approval" }, B, members)];

  const ids = [
    ["trimmed, CR LF NUL blanked", "  a\r\nb\0c  ", "a  b c"],
    ["128 characters kept", "r".repeat(128), "r".repeat(128)],
    ["129 characters dropped", "r".repeat(129), ""],
    ["128 astral characters kept", smile.repeat(128), smile.repeat(128)],
    ["129 astral characters dropped", smile.repeat(129), ""],
    ["not text", 17, ""],
  ];
  for (const [label, id, want] of ids) {
    await t.test(`request id: ${label}`, () =>
      sent(approval({ id }), requested({ turn_id: "", request_id: want })),
    );
  }

  const turns = [
    [3, "3"],
    [0, "0"],
    [-2, "-2"],
    [2 ** 53 - 1, "9007199254740991"],
    [2 ** 53, ""],
    [1.5, ""],
    ["3", ""],
    [null, ""],
  ];
  for (const [turn, want] of turns) {
    await t.test(`turn ${JSON.stringify(turn)}`, () =>
      sent(approval({ id: "r", turn }), requested({ turn_id: want, request_id: "r" })),
    );
  }

  const reasons = [
    ["x".repeat(40), "x".repeat(40)],
    ["x".repeat(41), ""],
    [7, ""],
  ];
  for (const [kind, want] of reasons) {
    await t.test(`reason of ${String(kind).length}`, () =>
      sent(
        () => host.emit("session/event", S2, ev("turn/end", { turn: 1, reason: { kind } })),
        [msg("turn_ended", B, { turn_id: "1", reason_kind: want })],
      ),
    );
  }

  const contents = [
    ["1500 code points remain", smile.repeat(1600), smile.repeat(1500)],
    ["cut after trimming", "  " + "y".repeat(1500) + "z", "y".repeat(1500)],
    ["CR LF and lone CR become LF", "a\r\nb\rc", "a\nb\nc"],
    ["controls but LF and tab blanked", "a\u0007b\u0085c\td\u001b[0m", "a b c\td [0m"],
    ["only text blocks", [{ type: "text", text: 5 }, { type: "tool" }, ...text("q")], "q"],
  ];
  for (const [label, content, want] of contents) {
    await t.test(`prompt: ${label}`, async () => {
      await sent(
        () => host.emit("session/event", S2, ev("turn/start", { turn: 2 })),
        [msg("turn_started", B, { turn_id: "2" })],
      );
      const blocks = Array.isArray(content) ? content : text(content);
      await sent(
        () => host.emit("session/event", S2, userMessage(blocks)),
        [msg("turn_content", B, { turn_id: "2", prompt: want })],
      );
    });
  }

  await t.test("output cut like the prompt", async () => {
    const long = { turn: 2, message: { content: text("o".repeat(2000)) } };
    host.emit("session/event", S2, ev("assistant/message", long));
    await sent(
      () => host.emit("session/event", S2, ev("turn/end", { turn: 2, reason: completed })),
      [
        msg("turn_ended", B, {
          turn_id: "2",
          reason_kind: "completed",
          prompt: "q",
          output: "o".repeat(1500),
        }),
      ],
    );
  });
});

test("open questions belong to their session and are forgotten with it", async (t) => {
  const { host, sent } = await setup(t);
  const ask = (s, callId) =>
    host.emit("session/event", s, ev("tool/call", { name: "ask_user_question", callId }));
  const answer = (s, callId) =>
    host.emit("session/event", s, ev("tool/result", { message: { source: { callId } } }));
  const asked = (meta, id) =>
    msg("attention_requested", { kind: "question" }, meta, { turn_id: "", request_id: id });
  const S1q = { id: "s1:q", header: { cwd: "/w/alpha" } };
  const A1q = { session_id: "s1:q", project: "alpha" };

  await sent(() => ask(S1, "q"), [asked(A, "q")]);
  await sent(() => answer(S2, "q"), []);
  // A session id holding the key separator must not reach another session's questions.
  await sent(() => ask(S1q, "r"), [asked(A1q, "r")]);
  await sent(() => host.emit("session/disposed", S1), [msg("session_disposed", A)]);
  await sent(() => answer(S1, "q"), []);
  await sent(
    () => answer(S1q, "r"),
    [msg("attention_resolved", { kind: "question" }, A1q, { request_id: "r" })],
  );
  await sent(() => ask(S1, ""), [asked(A, "")]);
  await sent(() => answer(S1, ""), []);
});

test("session/disposed forgets the turn; disposal bids every known session goodbye", async (t) => {
  const { host, sent } = await setup(t);
  const S3 = { id: "s3" };
  const C = { session_id: "s3" };
  await sent(
    () => host.emit("session/event", S1, ev("turn/start", { turn: 1 })),
    [msg("turn_started", A, { turn_id: "1" })],
  );
  await sent(
    () => host.emit("session/event", S1, userMessage(text("hi"))),
    [msg("turn_content", A, { turn_id: "1", prompt: "hi" })],
  );
  // The remembered project fills in for a session object without its header.
  await sent(() => host.emit("session/disposed", { id: "s1" }), [msg("session_disposed", A)]);
  await sent(() => host.emit("session/disposed", {}), []);
  await sent(
    () => host.emit("session/event", S1, ev("turn/end", { turn: 1, reason: completed })),
    [msg("turn_ended", A, { turn_id: "1", reason_kind: "completed" })],
  );
  await sent(
    () => host.emit("agent/status", { agent: { session: S2 }, status: "idle" }),
    [msg("agent_idle", B)],
  );
  await sent(
    () => host.emit("session/event", S3, ev("tool/call", { name: ASK, callId: "q" })),
    [msg("attention_requested", { kind: "question" }, C, { turn_id: "", request_id: "q" })],
  );
  await sent(() => host.emit("session/disposed", S3), [msg("session_disposed", C)]);

  await sent(() => host.dispose(), [msg("session_disposed", A), msg("session_disposed", B)]);
  await sent(() => {
    host.emit("session/event", S1, ev("turn/start", { turn: 2 }));
    host.emit("agent/status", { agent: { session: S1 }, status: "idle" });
  }, []);

  // A plugin applied again starts with nothing remembered.
  const again = fakeHost();
  await sent(() => plugin.apply(again.ctx), [msg("plugin_hello")]);
  await sent(() => again.dispose(), []);
});
test("odd shapes from the host never throw into it", async (t) => {
  const { rec, host } = await setup(t);
  const hostile = new Proxy(
    {},
    {
      get() {
        throw new Error("boom");
      },
    },
  );
  const throwingData = {
    type: "turn/start",
    get data() {
      throw new Error("boom");
    },
  };
  const calls = [
    ["session/event"],
    ["session/event", null, null],
    ["session/event", hostile, ev("turn/start", {})],
    ["session/event", S1, hostile],
    ["session/event", S1, throwingData],
    ["session/event", S1, userMessage([null, 3, hostile])],
    ["session/event", S1, ev("tool/result", { message: hostile })],
    ["session/event", S1, ev("turn/end", { reason: null })],
    ["session/event", { id: "s1", header: null }, ev("tool/code-dispatch", null)],
    ["agent/status"],
    ["agent/status", hostile],
    ["agent/status", { agent: null, status: "idle" }],
    ["agent/status", { agent: { session: hostile }, status: "idle" }],
    ["session/disposed"],
    ["session/disposed", hostile],
  ];
  for (const [event, ...args] of calls) {
    assert.doesNotThrow(() => host.emit(event, ...args), `${event} ${args.length}`);
  }
  assert.doesNotThrow(() => plugin.apply(undefined));
  assert.doesNotThrow(() => plugin.apply({ on: hostile, effect: () => hostile }));
  assert.doesNotThrow(() => host.dispose());
  assert.doesNotThrow(() => host.dispose());
  await delay(QUIET_MS);
  for (const r of rec.received) assert.equal(JSON.parse(r.raw).protocol, P);
});

test("a bad runtime.json sends and throws nothing; the file is read for every send", async (t) => {
  const { rec, host } = await setup(t);
  const port = rec.port;
  const cases = [
    ["uppercase secret", { port, secret: SECRET.toUpperCase() }],
    ["secret of 63", { port, secret: SECRET.slice(1) }],
    ["secret of 65", { port, secret: SECRET + "a" }],
    ["secret not hex", { port, secret: "g" + SECRET.slice(1) }],
    ["secret not text", { port, secret: 5 }],
    ["no secret", { port }],
    ["port 0", { port: 0, secret: SECRET }],
    ["port 70000", { port: 70000, secret: SECRET }],
    ["port as text", { port: String(port), secret: SECRET }],
    ["port not whole", { port: port + 0.5, secret: SECRET }],
    ["not JSON", "{port:"],
    ["JSON null", "null"],
    ["JSON list", JSON.stringify([port, SECRET])],
    ["missing file", null],
  ];
  for (const [label, runtime] of cases) {
    await t.test(label, async () => {
      if (runtime === null) fs.rmSync(runtimeFile, { force: true });
      else writeRuntime(runtime);
      const before = rec.received.length;
      const other = fakeHost();
      assert.doesNotThrow(() => {
        plugin.apply(other.ctx);
        host.emit("agent/status", { agent: { session: S1 }, status: "idle" });
        host.emit("session/event", S1, ev("turn/start", { turn: 1 }));
        other.dispose();
      });
      await delay(QUIET_MS);
      assert.equal(rec.received.length, before);
    });
  }

  await t.test("a new secret is used at once", async () => {
    const fresh = "fedcba9876543210".repeat(4);
    writeRuntime({ port, secret: fresh });
    const before = rec.received.length;
    host.emit("agent/status", { agent: { session: S1 }, status: "idle" });
    await rec.until(before + 1);
    assert.equal(rec.received[before].headers.authorization, "Bearer " + fresh);
  });
});

test("a silent server blocks no later send, and requests to it are abandoned", async (t) => {
  const { rec, host } = await setup(t);
  let opened = 0;
  let closed = 0;
  const hung = http.createServer(() => {}); // never answers
  hung.on("connection", (socket) => {
    opened++;
    socket.on("close", () => closed++);
  });
  await new Promise((resolve) => hung.listen(0, "127.0.0.1", resolve));
  t.after(() => {
    hung.closeAllConnections();
    return new Promise((resolve) => hung.close(resolve));
  });

  writeRuntime({ port: hung.address().port, secret: SECRET });
  for (let turn = 1; turn <= 3; turn++) host.emit("session/event", S1, ev("turn/start", { turn }));
  while (opened < 3) await delay(10);

  writeRuntime({ port: rec.port, secret: SECRET });
  const before = rec.received.length;
  host.emit("agent/status", { agent: { session: S1 }, status: "idle" });
  await rec.until(before + 1);
  assert.equal(closed, 0, "the later send arrived while the earlier ones were still waiting");

  const deadline = Date.now() + 10000;
  while (closed < 3 && Date.now() < deadline) await delay(50);
  assert.equal(closed, 3, "requests to a silent server are given up");
});

test("posts over the socket runtime.json names in the run folder, and only there", async (t) => {
  const rec = await startRecorder(path.join(runDir, "hook.sock"));
  t.after(() => rec.close());
  const host = fakeHost();
  t.after(() => host.dispose());

  writeRuntime({ secret: SECRET, socket: "hook.sock" });
  plugin.apply(host.ctx);
  await rec.until(1);
  assert.equal(rec.received[0].url, "/hook?agent=deepseek");
  assert.equal(rec.received[0].headers.authorization, "Bearer " + SECRET);

  // A socket the file names wins over a port beside it.
  const tcp = await startRecorder();
  t.after(() => tcp.close());
  writeRuntime({ port: tcp.port, secret: SECRET, socket: "hook.sock" });
  host.emit("agent/status", { agent: { session: S1 }, status: "idle" });
  await rec.until(2);
  assert.equal(tcp.received.length, 0);

  const elsewhere = path.join(home, "elsewhere.sock");
  const stranger = await startRecorder(elsewhere);
  t.after(() => stranger.close());
  for (const socket of [elsewhere, "../elsewhere.sock", "sub/hook.sock", "..", "", 5]) {
    await t.test(`socket ${JSON.stringify(socket)}`, async () => {
      writeRuntime({ port: tcp.port, secret: SECRET, socket });
      const before = rec.received.length;
      assert.doesNotThrow(() => host.emit("agent/status", { agent: { session: S1 }, status: "idle" }));
      await delay(QUIET_MS);
      assert.equal(rec.received.length + stranger.received.length + tcp.received.length, before);
    });
  }
});

// What another local user could do after a crash of Quillmark: listen on the port an old
// runtime.json still names. Needs root to be that other user.
test("on TCP nothing goes to a port another user listens on", { skip: process.getuid?.() !== 0 ? "needs root" : false }, async (t) => {
  const { spawn } = await import("node:child_process");
  const squatter = spawn(
    process.execPath,
    [
      "-e",
      `const s = require("net").createServer((c) => { c.on("data", (d) => process.stdout.write("got " + d.length + "\\n")); });
       s.listen(0, "127.0.0.1", () => process.stdout.write("port " + s.address().port + "\\n"));`,
    ],
    { uid: 65534, gid: 65534, stdio: ["ignore", "pipe", "inherit"] },
  );
  t.after(() => squatter.kill("SIGKILL"));
  let out = "";
  squatter.stdout.on("data", (d) => (out += d));
  const deadline = Date.now() + 5000;
  while (!/port \d+/.test(out) && Date.now() < deadline) await delay(10);
  const port = Number(/port (\d+)/.exec(out)[1]);

  const host = fakeHost();
  t.after(() => host.dispose());
  writeRuntime({ port, secret: SECRET });
  plugin.apply(host.ctx);
  host.emit("agent/status", { agent: { session: S1 }, status: "idle" });
  await delay(4 * QUIET_MS);
  assert.equal(out.includes("got"), false, "the squatter was sent: " + out);
});
