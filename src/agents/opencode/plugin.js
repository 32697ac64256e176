// Quillmark managed OpenCode plugin v1
// Turns OpenCode's session, message, permission and question events into hook payloads and
// hands each one to Quillmark's relay, which forwards it to the running Quillmark instance.
// The plugin only observes: it never answers a prompt, and nothing here throws into OpenCode.
import { spawn } from "node:child_process";
import { randomUUID } from "node:crypto";

const QUILLMARK_BINARY = __QUILLMARK_BINARY__;
const RELAY_WORD = "quillmark-hook-opencode";

const CONTENT_LIMIT = 1500;
const META_LIMIT = 80;
const REQUEST_ID_LIMIT = 128;
const SESSION_ID_LIMIT = 128;
const MAX_SESSIONS = 4096;
const MAX_CHAINS = 4096;
const MESSAGE_LIMIT = 20;
const PROMPT_DELAY_MS = 1200;
const RELAY_TIMEOUT_MS = 2500;
const CLIENT_TIMEOUT_MS = 3000;

const SUBSCRIBED = new Set([
  "session.created",
  "session.updated",
  "session.deleted",
  "message.updated",
  "session.status",
  "session.idle",
  "session.error",
  "permission.asked",
  "permission.replied",
  "question.asked",
  "question.replied",
  "question.rejected",
]);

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

function firstCodePoints(text, limit) {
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

// Prompts and replies: normalised line ends, cut rather than dropped.
function cleanContent(value) {
  if (typeof value !== "string") return "";
  return firstCodePoints(value.replace(/\r\n?/g, "\n").trim(), CONTENT_LIMIT);
}

// Names and ids: one line, and dropped entirely when too long to be trusted.
function cleanMeta(value, limit = META_LIMIT) {
  if (typeof value !== "string") return "";
  const text = value.trim().replace(/[\r\n\0]/g, " ");
  return codePoints(text) > limit ? "" : text;
}

function messageText(message) {
  const parts = field(message, "parts");
  if (!Array.isArray(parts)) return "";
  const texts = [];
  for (const part of parts) {
    if (field(part, "type") === "text" && typeof part.text === "string") texts.push(part.text);
  }
  return cleanContent(texts.join("\n"));
}

// The text of a session.error's error ({name, data: {message, ...}}), or "".
function errorText(error) {
  for (const text of [field(field(error, "data"), "message"), field(error, "message")]) {
    const clean = cleanContent(text);
    if (clean !== "") return clean;
  }
  return "";
}

// The question texts of a question.asked, as {questions: [{question}]} the way a question
// tool's input names them; undefined when it asks nothing readable.
function questionInput(props) {
  const asked = field(props, "questions");
  if (!Array.isArray(asked)) return undefined;
  const questions = [];
  for (const q of asked.slice(0, MESSAGE_LIMIT)) {
    const text = cleanContent(field(q, "question"));
    if (text !== "") questions.push({ question: text });
  }
  return questions.length > 0 ? { questions } : undefined;
}

function sessionIdOf(event) {
  const type = field(event, "type");
  if (typeof type !== "string") return "";
  const props = isObject(event.properties) ? event.properties : {};
  const info = field(props, "info");
  const candidates = [props.sessionID, field(info, "sessionID")];
  if (type.startsWith("session.")) candidates.push(field(info, "id"));
  for (const id of candidates) {
    if (typeof id === "string" && id !== "") {
      return codePoints(id) <= SESSION_ID_LIMIT ? id : "";
    }
  }
  return "";
}

function timeKey(message) {
  const time = field(field(message, "info"), "time");
  for (const key of ["completed", "created"]) {
    const value = field(time, key);
    if (typeof value === "number" && Number.isFinite(value)) return value;
  }
  return undefined;
}

// Relays one payload and resolves once the relay has exited, failed to start or been killed.
function forward(payload) {
  return new Promise((resolve) => {
    let timer;
    let done = false;
    const finish = () => {
      if (done) return;
      done = true;
      if (timer !== undefined) clearTimeout(timer);
      resolve();
    };
    try {
      const child = spawn(QUILLMARK_BINARY, [RELAY_WORD], {
        stdio: ["pipe", "ignore", "ignore"],
        windowsHide: true,
        shell: false,
      });
      child.on("error", finish);
      child.on("close", finish);
      timer = setTimeout(() => {
        try {
          child.kill();
        } catch {}
        finish();
      }, RELAY_TIMEOUT_MS);
      timer.unref?.();
      if (child.stdin) {
        child.stdin.on("error", () => {});
        child.stdin.end(JSON.stringify(payload));
      }
    } catch {
      finish();
    }
  });
}

// OpenCode's own client can hang; the session's chain must not hang with it.
function withinTime(promise, ms) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error("timed out")), ms);
    timer.unref?.();
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

export const QuillmarkPlugin = async (input) => {
  const directory = typeof field(input, "directory") === "string" ? input.directory : "";
  const client = field(input, "client");

  // Insertion order of the map is creation order, so the first key is the oldest session.
  const sessions = new Map();
  const chains = new Map();

  function cancelPending(state) {
    for (const timer of state.pending.values()) clearTimeout(timer);
    state.pending.clear();
  }

  function stateFor(id) {
    let state = sessions.get(id);
    if (state) return state;
    if (sessions.size >= MAX_SESSIONS) {
      const oldest = sessions.keys().next().value;
      cancelPending(sessions.get(oldest));
      sessions.delete(oldest);
    }
    state = {
      active: false,
      known: false,
      child: false,
      turn: "",
      message: null, // id of the last user message seen
      assistant: "", // id of the turn's latest assistant message
      // The user turned down a permission or question of the turn while this was the
      // latest assistant message; null when not, or when the turn went on since.
      rejected: null,
      pending: new Map(), // request key -> delay timer
    };
    sessions.set(id, state);
    return state;
  }

  function payloadFor(name, id, state, extra) {
    return { hook_event_name: name, session_id: id, turn_id: state.turn, cwd: directory, ...extra };
  }

  async function lookup(id, state) {
    try {
      const answer = await withinTime(client.session.get({ path: { id } }), CLIENT_TIMEOUT_MS);
      const data = field(answer, "data");
      if (field(data, "id") !== id) return;
      state.known = true;
      const parent = field(data, "parentID");
      if (typeof parent === "string" && parent !== "") state.child = true;
    } catch {}
  }

  // The prompt and latest reply of the running turn; empty object when the client fails.
  async function turnContent(id) {
    let answer;
    try {
      answer = await withinTime(
        client.session.messages({ path: { id }, query: { limit: MESSAGE_LIMIT } }),
        CLIENT_TIMEOUT_MS,
      );
    } catch {
      return {};
    }
    const list = Array.isArray(field(answer, "data")) ? answer.data : answer;
    if (!Array.isArray(list)) return {};
    const messages = [];
    list.forEach((message, position) => {
      const text = messageText(message);
      if (text === "") return;
      const role = field(field(message, "info"), "role");
      messages.push({ role, text, position, key: timeKey(message) });
    });
    messages.sort((a, b) => {
      if (a.key !== undefined && b.key !== undefined && a.key !== b.key) return a.key - b.key;
      return a.position - b.position;
    });
    let prompt = "";
    let reply = "";
    for (const message of messages) {
      if (message.role === "user") {
        prompt = message.text;
        reply = "";
      } else if (message.role === "assistant") {
        reply = message.text;
      }
    }
    return { prompt, last_assistant_message: reply };
  }

  async function handle(event, type, id) {
    const props = isObject(event.properties) ? event.properties : {};
    const state = stateFor(id);

    const info = field(props, "info");
    if ((type === "session.created" || type === "session.updated") && field(info, "id") === id) {
      state.known = true;
      const parent = field(info, "parentID");
      if (typeof parent === "string" && parent !== "") state.child = true;
    }
    if (!state.known) await lookup(id, state);
    if (!state.known || state.child || sessions.get(id) !== state) return;

    const relay = async (name, extra) => forward(payloadFor(name, id, state, extra));
    const statusType = field(field(props, "status"), "type");

    if (type === "session.deleted") {
      cancelPending(state);
      sessions.delete(id);
      await relay("SessionEnd");
      return;
    }
    if (type === "message.updated") {
      const role = field(info, "role");
      if (role === "user") {
        const messageId = typeof field(info, "id") === "string" ? info.id : "";
        if (messageId === state.message) return;
        cancelPending(state);
        state.message = messageId;
        state.turn = messageId || randomUUID();
        state.active = true;
        state.assistant = "";
        state.rejected = null;
        await relay("UserPromptSubmit", await turnContent(id));
      } else if (role === "assistant" && state.active) {
        // A message the model began after the refusal: the turn went on without it.
        const messageId = typeof field(info, "id") === "string" ? info.id : "";
        if (messageId !== state.assistant) {
          state.assistant = messageId;
          state.rejected = null;
        }
        const content = await turnContent(id);
        if (content.last_assistant_message) await relay("AssistantProgress", content);
      }
      return;
    }
    if (type === "session.status" && statusType === "busy") {
      if (!state.active) {
        state.active = true;
        state.turn = randomUUID();
        state.assistant = "";
        state.rejected = null;
        await relay("UserPromptSubmit");
      }
      return;
    }
    if (type === "session.error") {
      cancelPending(state);
      if (!state.active) return;
      state.active = false;
      const error = field(props, "error");
      if (field(error, "name") === "MessageAbortedError") {
        await relay("SessionEnd", await turnContent(id));
        return;
      }
      // The error is what the failure mail is about; the turn's reply, if any, comes first.
      const content = await turnContent(id);
      const text = errorText(error);
      if (text !== "") {
        const reply = content.last_assistant_message ?? "";
        content.last_assistant_message = cleanContent(reply === "" ? text : `${reply}\n\n${text}`);
      }
      await relay("StopFailure", content);
      return;
    }
    if (type === "session.idle" || (type === "session.status" && statusType === "idle")) {
      cancelPending(state);
      if (!state.active) return;
      state.active = false;
      // Turning a request down stops the turn as an idle session, with no error: the user
      // at the machine ended it, which is no completion.
      const cancelled = state.rejected !== null;
      state.rejected = null;
      await relay(cancelled ? "StopCancelled" : "Stop", await turnContent(id));
      return;
    }
    if (
      type === "permission.replied" ||
      type === "question.replied" ||
      type === "question.rejected"
    ) {
      const requestId = field(props, "requestID");
      if (typeof requestId !== "string") return;
      const rejected = type === "question.rejected" || field(props, "reply") === "reject";
      if (rejected && state.active) state.rejected = state.assistant;
      const key = (type === "permission.replied" ? "p:" : "q:") + requestId;
      const timer = state.pending.get(key);
      if (timer !== undefined) {
        clearTimeout(timer);
        state.pending.delete(key);
      }
      return;
    }
    if (type === "permission.asked" || type === "question.asked") {
      const requestId = field(props, "id");
      if (!state.active || typeof requestId !== "string" || requestId === "") return;
      const permission = type === "permission.asked";
      const key = (permission ? "p:" : "q:") + requestId;
      if (state.pending.has(key)) return;
      // Claim the key before the fetch so a repeated ask cannot start a second timer.
      state.pending.set(key, undefined);
      let tool = "";
      for (const name of ["permission", "type", "name"]) {
        if (typeof props[name] === "string" && props[name] !== "") {
          tool = props[name];
          break;
        }
      }
      // The question is the wait's text when the turn has no reply yet.
      const input = permission ? undefined : questionInput(props);
      const content = await turnContent(id);
      // An answer, idle, error or eviction during the fetch released the claim.
      if (!state.pending.has(key)) return;
      const payload = payloadFor("Notification", id, state, {
        notification_type: permission ? "permission_prompt" : "elicitation_dialog",
        request_id: cleanMeta(requestId, REQUEST_ID_LIMIT),
        tool_name: cleanMeta(tool),
        ...(input ? { tool_input: input } : {}),
        ...content,
      });
      const timer = setTimeout(() => {
        state.pending.delete(key);
        forward(payload).catch(() => {});
      }, PROMPT_DELAY_MS);
      timer.unref?.();
      state.pending.set(key, timer);
    }
  }

  function enqueue(event) {
    const type = field(event, "type");
    if (!SUBSCRIBED.has(type)) return;
    const id = sessionIdOf(event);
    if (id === "") return;
    const previous = chains.get(id);
    if (previous === undefined && chains.size >= MAX_CHAINS) return;
    const tail = (previous ?? Promise.resolve())
      .then(() => handle(event, type, id))
      .catch(() => {})
      .then(() => {
        if (chains.get(id) === tail) chains.delete(id);
      });
    chains.set(id, tail);
  }

  return {
    // Returns at once: the work runs on the session's chain and never holds OpenCode up.
    event: async (input) => {
      try {
        enqueue(field(input, "event"));
      } catch {}
    },
  };
};
