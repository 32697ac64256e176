// Quillmark notifications for DeepSeek Harness. Watches the Harness's session events and
// posts small "quillmark-dsh-v1" messages straight to the local Quillmark endpoint: over the
// Unix socket in Quillmark's private run folder, or on 127.0.0.1 only to a listener of this
// user, never handing the secret to whatever took a port after a crash.
// Quillmark may be absent or stopped at any moment: nothing here throws into the Harness,
// and no send waits for an answer or for another send.
import { readFileSync } from "node:fs";
import { homedir, platform } from "node:os";
import { join } from "node:path";
import { request } from "node:http";

export const name = "quillmark-notify";

const PROTOCOL = "quillmark-dsh-v1";
const SEND_TIMEOUT_MS = 1500;
const SHORT_LIMIT = 128;
const CWD_LIMIT = 500;
const PROJECT_LIMIT = 100;
const REASON_LIMIT = 40;
const CONTENT_LIMIT = 1500;
const ASK_USER = "ask_user_question";

// Quillmark refuses prompts and replies holding control characters other than LF and tab,
// which would lose the whole message, so they are blanked here.
const CONTROL = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f]/g;

function isObject(value) {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function field(value, key) {
  return isObject(value) ? value[key] : undefined;
}

function codePoints(text) {
  let n = 0;
  for (const _ of text) n++;
  return n;
}

function cut(text, limit) {
  if (text.length <= limit) return text;
  let n = 0;
  let end = 0;
  for (const ch of text) {
    if (n === limit) break;
    n++;
    end += ch.length;
  }
  return text.slice(0, end);
}

// Identifiers and names: one line, or nothing when too long to be trusted.
function shortText(value, limit = SHORT_LIMIT) {
  if (typeof value !== "string") return "";
  const text = value.trim().replace(/[\r\n\0]/g, " ");
  return codePoints(text) > limit ? "" : text;
}

// Prompts and replies are cut rather than dropped.
function contentText(value) {
  if (typeof value !== "string") return "";
  return cut(value.replace(/\r\n?/g, "\n").replace(CONTROL, " ").trim(), CONTENT_LIMIT);
}

function messageText(message) {
  const content = field(message, "content");
  if (!Array.isArray(content)) return "";
  const parts = [];
  for (const block of content) {
    if (field(block, "type") === "text" && typeof block.text === "string") parts.push(block.text);
  }
  return contentText(parts.join("\n"));
}

function turnIdOf(data) {
  const turn = field(data, "turn");
  return Number.isSafeInteger(turn) ? String(turn) : "";
}

function lastSegment(path) {
  const parts = path.replace(/\\/g, "/").replace(/\/+$/, "").split("/");
  return parts[parts.length - 1];
}

function sessionMeta(session) {
  const header = field(session, "header");
  const meta = { session_id: shortText(field(session, "id")) || shortText(field(header, "id")) };
  const project = shortText(lastSegment(shortText(field(header, "cwd"), CWD_LIMIT)), PROJECT_LIMIT);
  if (project) meta.project = project;
  return meta;
}

function message(type, meta, members = {}) {
  const out = { protocol: PROTOCOL, type };
  if (meta) {
    if (typeof members.kind === "string") out.kind = members.kind;
    out.session_id = meta.session_id;
    if (meta.project) out.project = meta.project;
  }
  for (const [key, value] of Object.entries(members)) {
    if (key !== "kind" && value !== undefined) out[key] = value;
  }
  return out;
}

// The endpoint of the running Quillmark instance, read afresh for every send because each
// start of Quillmark picks a new secret (and, on TCP, a new port).
function readEndpoint() {
  const dir = join(homedir(), ".quillmark", "run");
  const runtime = JSON.parse(readFileSync(join(dir, "runtime.json"), "utf8"));
  const port = field(runtime, "port");
  const secret = field(runtime, "secret");
  const socket = field(runtime, "socket");
  if (typeof secret !== "string" || !/^[0-9a-f]{64}$/.test(secret)) return null;
  if (socket !== undefined && socket !== null) {
    // A plain name in the run folder, nowhere else.
    if (typeof socket !== "string" || !/^[A-Za-z0-9._-]{1,64}$/.test(socket)) return null;
    if (socket === "." || socket === "..") return null;
    return { socketPath: join(dir, socket), secret };
  }
  if (!Number.isInteger(port) || port < 1 || port > 65535) return null;
  if (!listenerIsOurs(port)) return null;
  return { port, secret };
}

// Linux: the owner of what listens on 127.0.0.1:port (or on every address) in the
// kernel's tables must be this user. Elsewhere there are no such tables to ask.
function listenerIsOurs(port) {
  if (platform() !== "linux" || typeof process.getuid !== "function") return true;
  const hexPort = port.toString(16).toUpperCase().padStart(4, "0");
  // Each 32-bit word as it lies in memory: both byte orders.
  const local = new Set(
    [
      "0100007F",
      "7F000001",
      "00000000",
      "00000000000000000000000000000000",
      "0000000000000000FFFF00000100007F",
      "00000000000000000000FFFF7F000001",
    ].map((address) => address + ":" + hexPort),
  );
  const owners = new Set();
  for (const table of ["/proc/net/tcp", "/proc/net/tcp6"]) {
    let text;
    try {
      text = readFileSync(table, "utf8");
    } catch {
      continue;
    }
    for (const line of text.split("\n").slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length >= 8 && f[3] === "0A" && local.has(f[1])) owners.add(Number(f[7]));
    }
  }
  return owners.size === 1 && owners.has(process.getuid());
}

function ignore() {}

function send(body) {
  try {
    const endpoint = readEndpoint();
    if (!endpoint) return;
    const payload = JSON.stringify(body);
    const where = endpoint.socketPath
      ? { socketPath: endpoint.socketPath }
      : { host: "127.0.0.1", port: endpoint.port };
    const req = request({
      ...where,
      method: "POST",
      path: "/hook?agent=deepseek",
      agent: false,
      headers: {
        authorization: "Bearer " + endpoint.secret,
        "content-type": "application/json",
        "content-length": Buffer.byteLength(payload),
      },
    });
    const timer = setTimeout(() => req.destroy(), SEND_TIMEOUT_MS);
    req.on("error", ignore);
    req.on("close", () => clearTimeout(timer));
    req.on("response", (res) => {
      res.on("error", ignore);
      res.resume();
    });
    req.end(payload);
  } catch {
    // No instance, a stale or foreign runtime file: Quillmark is simply not listening.
  }
}

export function apply(ctx) {
  const questions = new Map(); // "<session>:<request>" -> { session, request }
  const sessions = new Map(); // session id -> metadata
  const turns = new Map(); // session id -> { turnId, prompt, output }
  let disposed = false;

  const questionKey = (session, requestId) => session + ":" + requestId;

  function openQuestion(session, requestId) {
    if (requestId) questions.set(questionKey(session, requestId), { session, requestId });
  }

  function closeQuestion(session, requestId) {
    const key = questionKey(session, requestId);
    const open = questions.get(key);
    if (!requestId || !open || open.session !== session || open.requestId !== requestId) {
      return false;
    }
    questions.delete(key);
    return true;
  }

  function forgetQuestions(session) {
    for (const [key, open] of questions) {
      if (open.session === session) questions.delete(key);
    }
  }

  function attentionRequested(kind, meta, data, requestId) {
    const members = { kind, turn_id: turnIdOf(data), request_id: requestId };
    const turn = turns.get(meta.session_id);
    if (turn) {
      members.prompt = turn.prompt;
      members.output = turn.output;
    }
    send(message("attention_requested", meta, members));
  }

  function onSessionEvent(session, event) {
    if (disposed) return;
    const meta = sessionMeta(session);
    const id = meta.session_id;
    if (!id || !isObject(event)) return;
    sessions.set(id, meta);
    const data = isObject(event.data) ? event.data : {};
    const turn = turns.get(id);
    switch (event.type) {
      case "turn/start": {
        const turnId = turnIdOf(data);
        turns.set(id, { turnId, prompt: "", output: "" });
        send(message("turn_started", meta, { turn_id: turnId }));
        break;
      }
      case "user/message": {
        if (field(data.source, "kind") !== "user") break;
        const text = messageText(data);
        if (!turn || !text) break;
        turn.prompt = text;
        send(message("turn_content", meta, { turn_id: turn.turnId, prompt: text }));
        break;
      }
      case "assistant/message": {
        if (!turn) break;
        const text = messageText(data.message);
        const turnId = turnIdOf(data);
        // A late reply of an earlier turn must not replace the current one.
        if (text && (turnId === "" || turnId === turn.turnId)) turn.output = text;
        break;
      }
      case "approval/asked":
        attentionRequested("approval", meta, data, shortText(data.id));
        break;
      case "approval/decided":
        send(
          message("attention_resolved", meta, { kind: "approval", request_id: shortText(data.id) }),
        );
        break;
      case "tool/call":
      case "tool/code-dispatch-start": {
        if (data.name !== ASK_USER) break;
        const requestId = shortText(event.type === "tool/call" ? data.callId : data.subCallId);
        openQuestion(id, requestId);
        attentionRequested("question", meta, data, requestId);
        break;
      }
      case "tool/result":
      case "tool/code-dispatch": {
        const requestId = shortText(
          event.type === "tool/result"
            ? field(field(data.message, "source"), "callId")
            : data.subCallId,
        );
        if (!closeQuestion(id, requestId)) break;
        send(message("attention_resolved", meta, { kind: "question", request_id: requestId }));
        break;
      }
      case "turn/end": {
        const turnId = turnIdOf(data);
        const members = {
          turn_id: turnId,
          reason_kind: shortText(field(data.reason, "kind"), REASON_LIMIT),
        };
        if (turn && turn.turnId === turnId) {
          members.prompt = turn.prompt;
          members.output = turn.output;
        }
        turns.delete(id);
        send(message("turn_ended", meta, members));
        break;
      }
      default:
        break;
    }
  }

  function onAgentStatus(update) {
    if (disposed || field(update, "status") !== "idle") return;
    const meta = sessionMeta(field(field(update, "agent"), "session"));
    if (meta.session_id) sessions.set(meta.session_id, meta);
    send(message("agent_idle", meta));
  }

  function onSessionDisposed(session) {
    if (disposed) return;
    const meta = sessionMeta(session);
    const id = meta.session_id;
    if (!id) return;
    const known = sessions.get(id);
    if (!meta.project && known && known.project) meta.project = known.project;
    forgetQuestions(id);
    sessions.delete(id);
    turns.delete(id);
    send(message("session_disposed", meta));
  }

  function dispose() {
    if (disposed) return;
    disposed = true;
    questions.clear();
    turns.clear();
    for (const meta of sessions.values()) send(message("session_disposed", meta));
    sessions.clear();
  }

  // A handler that throws would surface inside the Harness; every one is guarded.
  const guard =
    (handler) =>
    (...args) => {
      try {
        handler(...args);
      } catch {
        // Odd event shapes are not ours to report.
      }
    };

  send(message("plugin_hello"));
  for (const [event, handler] of [
    ["session/event", onSessionEvent],
    ["agent/status", onAgentStatus],
    ["session/disposed", onSessionDisposed],
  ]) {
    try {
      ctx.on(event, guard(handler));
    } catch {
      // A host that lacks one event still delivers the others.
    }
  }
  try {
    ctx.effect(() => guard(dispose));
  } catch {
    // Nothing to clean up without a host that disposes.
  }
}
