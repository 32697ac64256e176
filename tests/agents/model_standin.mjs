// A stand-in for the model APIs the coding agents call, so they can run one turn
// offline: Anthropic Messages (Claude Code), OpenAI chat completions (OpenCode with an
// OpenAI-compatible provider) and OpenAI Responses (Codex). In the scenario "reply" every
// answer is the same short text reply with no tool calls; in "error400" and "error500"
// every model request fails with that status and an error body of the API's kind. In
// "question" and "tool" the first Anthropic request of the turn itself is answered with a
// call of AskUserQuestion (QUESTION) or of Bash (a command that needs the user's consent),
// every later one with the reply. The same for OpenAI chat completions (OpenCode): its
// own turn is answered with a call of its question tool or of bash.
//
// Usage: node model_standin.mjs [log-file] [scenario | /absolute/path/of/a/scenario/file]
// A scenario file is read at every request (missing or empty means "reply"), so a test
// can switch scenarios between turns.
// Listens on 127.0.0.1 on a free port and prints the port as the first line of stdout.
// Each request is appended to the log file (or stderr) as one JSON line: method, path,
// selected headers and the start of the body, which is what a failing test needs.
// Stops on SIGTERM or SIGINT, or when the process that started it is gone.
import { createServer } from 'node:http';
import { appendFileSync, readFileSync } from 'node:fs';

const REPLY = 'Done: the stand-in model answered.';
// The error text of the error scenarios, which the agents pass on.
const ERROR_TEXT = 'The stand-in model refused this request.';
const QUESTION = 'Which colour should the button be?';

const logFile = process.argv[2] || undefined;
const scenarioArg = process.argv[3] || 'reply';
let scenario = scenarioArg;
let calledTool = false;

function readScenario() {
  if (!scenarioArg.startsWith('/')) return scenarioArg;
  try {
    return readFileSync(scenarioArg, 'utf8').trim() || 'reply';
  } catch {
    return 'reply';
  }
}

const started = Date.now();
let counter = 0;

function log(entry) {
  const line = JSON.stringify({ ms: Date.now() - started, ...entry }) + '\n';
  if (logFile) appendFileSync(logFile, line);
  else process.stderr.write(line);
}

function nextId(prefix) {
  counter += 1;
  return `${prefix}_standin${String(counter).padStart(6, '0')}`;
}

function sendJSON(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
  res.end(text);
}

function startSSE(res) {
  res.writeHead(200, {
    'content-type': 'text/event-stream',
    'cache-control': 'no-cache',
    connection: 'keep-alive',
  });
}

// Anthropic's streams name each event twice: in the event line and in "type".
function sseNamed(res, data) {
  res.write(`event: ${data.type}\ndata: ${JSON.stringify(data)}\n\n`);
}

function sseData(res, data) {
  res.write(`data: ${typeof data === 'string' ? data : JSON.stringify(data)}\n\n`);
}

function roughTokens(text) {
  return Math.max(1, Math.ceil(text.length / 4));
}

// --- Anthropic Messages -------------------------------------------------------------

function anthropicMessage(req, model) {
  const usage = { input_tokens: roughTokens(JSON.stringify(req.messages ?? '')), output_tokens: roughTokens(REPLY) };
  return {
    id: nextId('msg'),
    type: 'message',
    role: 'assistant',
    model,
    content: [{ type: 'text', text: REPLY }],
    stop_reason: 'end_turn',
    stop_sequence: null,
    usage: { ...usage, cache_creation_input_tokens: 0, cache_read_input_tokens: 0 },
  };
}

function anthropicToolUse(name) {
  if (name === 'AskUserQuestion') {
    const options = [
      { label: 'Red', description: 'A red button' },
      { label: 'Blue', description: 'A blue button' },
    ];
    return { questions: [{ question: QUESTION, header: 'Colour', multiSelect: false, options }] };
  }
  // Outside the working folder, so that auto mode must check it; nothing is there.
  return { command: 'rm -rf /tmp/quillmark-standin-nothing-here', description: 'Remove a folder' };
}

// The scenario's one tool call, as a message or a stream.
function anthropicToolCall(req, res, model, name) {
  const input = anthropicToolUse(name);
  const block = { type: 'tool_use', id: nextId('toolu'), name, input };
  const usage = { input_tokens: 1, output_tokens: 1, cache_creation_input_tokens: 0, cache_read_input_tokens: 0 };
  const msg = { id: nextId('msg'), type: 'message', role: 'assistant', model, content: [block], stop_reason: 'tool_use', stop_sequence: null, usage };
  if (!req.stream) return sendJSON(res, 200, msg);
  startSSE(res);
  sseNamed(res, { type: 'message_start', message: { ...msg, content: [], stop_reason: null } });
  sseNamed(res, { type: 'content_block_start', index: 0, content_block: { ...block, input: {} } });
  sseNamed(res, { type: 'content_block_delta', index: 0, delta: { type: 'input_json_delta', partial_json: JSON.stringify(input) } });
  sseNamed(res, { type: 'content_block_stop', index: 0 });
  sseNamed(res, { type: 'message_delta', delta: { stop_reason: 'tool_use', stop_sequence: null }, usage: { output_tokens: 1 } });
  sseNamed(res, { type: 'message_stop' });
  res.end();
}

function anthropicMessages(req, res) {
  const model = typeof req.model === 'string' ? req.model : 'claude-standin';
  // The agent's own turn offers Bash; side requests (a title, a summary) do not.
  const turn = Array.isArray(req.tools) && req.tools.some((t) => t?.name === 'Bash');
  if ((scenario === 'question' || scenario === 'tool') && turn && !calledTool) {
    calledTool = true;
    return anthropicToolCall(req, res, model, scenario === 'question' ? 'AskUserQuestion' : 'Bash');
  }
  const msg = anthropicMessage(req, model);
  if (!req.stream) return sendJSON(res, 200, msg);
  startSSE(res);
  sseNamed(res, {
    type: 'message_start',
    message: { ...msg, content: [], stop_reason: null, usage: { ...msg.usage, output_tokens: 1 } },
  });
  sseNamed(res, { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } });
  sseNamed(res, { type: 'ping' });
  sseNamed(res, { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: REPLY } });
  sseNamed(res, { type: 'content_block_stop', index: 0 });
  sseNamed(res, {
    type: 'message_delta',
    delta: { stop_reason: 'end_turn', stop_sequence: null },
    usage: { output_tokens: msg.usage.output_tokens },
  });
  sseNamed(res, { type: 'message_stop' });
  res.end();
}

// --- OpenAI chat completions ----------------------------------------------------------

// OpenCode's question and bash tools. The command stays inside the working folder, so
// that only a rule for bash asks for it.
function chatToolInput(name) {
  if (name !== 'question') return { command: 'rm -f quillmark-standin-nothing-here', description: 'Remove a file' };
  const options = [
    { label: 'Red', description: 'A red button' },
    { label: 'Blue', description: 'A blue button' },
  ];
  return { questions: [{ question: QUESTION, header: 'Colour', options }] };
}

// The scenario's one tool call, as a completion or a stream.
function chatToolCall(req, res, model, id, created, name) {
  const call = { id: nextId('call'), type: 'function', function: { name, arguments: JSON.stringify(chatToolInput(name)) } };
  const usage = { prompt_tokens: 1, completion_tokens: 1, total_tokens: 2 };
  if (!req.stream) {
    const message = { role: 'assistant', content: null, tool_calls: [call] };
    return sendJSON(res, 200, { id, object: 'chat.completion', created, model, choices: [{ index: 0, message, finish_reason: 'tool_calls' }], usage });
  }
  const chunk = (choices, extra = {}) => ({ id, object: 'chat.completion.chunk', created, model, choices, ...extra });
  startSSE(res);
  const head = { index: 0, id: call.id, type: 'function', function: { name, arguments: '' } };
  sseData(res, chunk([{ index: 0, delta: { role: 'assistant', content: null, tool_calls: [head] }, finish_reason: null }]));
  sseData(res, chunk([{ index: 0, delta: { tool_calls: [{ index: 0, function: { arguments: call.function.arguments } }] }, finish_reason: null }]));
  sseData(res, chunk([{ index: 0, delta: {}, finish_reason: 'tool_calls' }]));
  if (req.stream_options?.include_usage) sseData(res, chunk([], { usage }));
  sseData(res, '[DONE]');
  res.end();
}

function chatCompletions(req, res) {
  const model = typeof req.model === 'string' ? req.model : 'gpt-standin';
  const id = nextId('chatcmpl');
  const created = Math.floor(Date.now() / 1000);
  // The agent's own turn offers bash; side requests (a title) offer no tools.
  const tools = Array.isArray(req.tools) ? req.tools.map((t) => t?.function?.name) : [];
  if ((scenario === 'question' || scenario === 'tool') && tools.includes('bash') && !calledTool) {
    const name = scenario === 'question' ? 'question' : 'bash';
    if (tools.includes(name)) {
      calledTool = true;
      return chatToolCall(req, res, model, id, created, name);
    }
  }
  const prompt = roughTokens(JSON.stringify(req.messages ?? ''));
  const completion = roughTokens(REPLY);
  const usage = { prompt_tokens: prompt, completion_tokens: completion, total_tokens: prompt + completion };
  if (!req.stream) {
    return sendJSON(res, 200, {
      id,
      object: 'chat.completion',
      created,
      model,
      choices: [{ index: 0, message: { role: 'assistant', content: REPLY }, finish_reason: 'stop' }],
      usage,
    });
  }
  const chunk = (choices, extra = {}) => ({ id, object: 'chat.completion.chunk', created, model, choices, ...extra });
  startSSE(res);
  sseData(res, chunk([{ index: 0, delta: { role: 'assistant', content: '' }, finish_reason: null }]));
  sseData(res, chunk([{ index: 0, delta: { content: REPLY }, finish_reason: null }]));
  sseData(res, chunk([{ index: 0, delta: {}, finish_reason: 'stop' }]));
  if (req.stream_options?.include_usage) sseData(res, chunk([], { usage }));
  sseData(res, '[DONE]');
  res.end();
}

// --- OpenAI Responses -----------------------------------------------------------------

function responses(req, res) {
  const model = typeof req.model === 'string' ? req.model : 'gpt-standin';
  const id = nextId('resp');
  const itemId = nextId('msg');
  const input = roughTokens(JSON.stringify(req.input ?? ''));
  const output = roughTokens(REPLY);
  const part = { type: 'output_text', text: REPLY, annotations: [] };
  const item = { id: itemId, type: 'message', status: 'completed', role: 'assistant', content: [part] };
  const base = {
    id,
    object: 'response',
    created_at: Math.floor(Date.now() / 1000),
    model,
    output: [],
    status: 'in_progress',
  };
  const done = {
    ...base,
    status: 'completed',
    output: [item],
    usage: {
      input_tokens: input,
      input_tokens_details: { cached_tokens: 0 },
      output_tokens: output,
      output_tokens_details: { reasoning_tokens: 0 },
      total_tokens: input + output,
    },
  };
  if (req.stream === false) return sendJSON(res, 200, done);
  startSSE(res);
  let seq = 0;
  const ev = (data) => sseNamed(res, { ...data, sequence_number: seq++ });
  ev({ type: 'response.created', response: base });
  ev({ type: 'response.in_progress', response: base });
  ev({ type: 'response.output_item.added', output_index: 0, item: { ...item, status: 'in_progress', content: [] } });
  ev({ type: 'response.content_part.added', item_id: itemId, output_index: 0, content_index: 0, part: { ...part, text: '' } });
  ev({ type: 'response.output_text.delta', item_id: itemId, output_index: 0, content_index: 0, delta: REPLY });
  ev({ type: 'response.output_text.done', item_id: itemId, output_index: 0, content_index: 0, text: REPLY });
  ev({ type: 'response.content_part.done', item_id: itemId, output_index: 0, content_index: 0, part });
  ev({ type: 'response.output_item.done', output_index: 0, item });
  ev({ type: 'response.completed', response: done });
  res.end();
}

// --- Routing --------------------------------------------------------------------------

const MODELS = ['claude-standin', 'gpt-standin'];

// The error body each API family sends with a refused request.
function sendError(res, path, status) {
  if (path.endsWith('/messages')) {
    const type = status === 400 ? 'invalid_request_error' : 'api_error';
    return sendJSON(res, status, { type: 'error', error: { type, message: ERROR_TEXT } });
  }
  const type = status === 400 ? 'invalid_request_error' : 'server_error';
  return sendJSON(res, status, { error: { message: ERROR_TEXT, type, param: null, code: null } });
}

function route(method, path, body, res) {
  if (method === 'POST' && path.endsWith('/messages/count_tokens')) {
    return sendJSON(res, 200, { input_tokens: roughTokens(JSON.stringify(body?.messages ?? '')) });
  }
  const model = method === 'POST' && /\/(messages|chat\/completions|responses)$/.test(path);
  if (model && scenario === 'error400') return sendError(res, path, 400);
  if (model && scenario === 'error500') return sendError(res, path, 500);
  if (method === 'POST' && path.endsWith('/messages')) return anthropicMessages(body ?? {}, res);
  if (method === 'POST' && path.endsWith('/chat/completions')) return chatCompletions(body ?? {}, res);
  if (method === 'POST' && path.endsWith('/responses')) return responses(body ?? {}, res);
  if (method === 'GET' && path.endsWith('/models')) {
    return sendJSON(res, 200, {
      object: 'list',
      data: MODELS.map((id) => ({ id, object: 'model', type: 'model', created: 0, owned_by: 'standin', display_name: id })),
      has_more: false,
    });
  }
  // Anything else an agent asks on the side (metrics, settings, feature flags) gets an
  // empty success, so nothing waits on it.
  if (method === 'HEAD') {
    res.writeHead(200);
    return res.end();
  }
  return sendJSON(res, 200, {});
}

const server = createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const raw = Buffer.concat(chunks).toString('utf8');
    const path = new URL(req.url, 'http://127.0.0.1').pathname;
    scenario = readScenario();
    let body;
    try {
      body = raw ? JSON.parse(raw) : undefined;
    } catch {
      body = undefined;
    }
    log({
      method: req.method,
      path: req.url,
      ua: req.headers['user-agent'],
      scenario,
      stream: body?.stream,
      model: body?.model,
      tools: Array.isArray(body?.tools) ? body.tools.map((t) => t?.name ?? t?.function?.name) : undefined,
      body: raw.slice(0, 400),
    });
    try {
      route(req.method, path, body, res);
    } catch (err) {
      log({ error: String(err) });
      if (!res.headersSent) sendJSON(res, 500, { error: { message: String(err) } });
      else res.end();
    }
  });
});

server.keepAliveTimeout = 1000;
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});

const stop = () => {
  server.close();
  server.closeAllConnections();
  process.exit(0);
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
// A test killed by its runner cannot stop us: leave with the parent.
const parent = process.ppid;
setInterval(() => {
  if (process.ppid !== parent) stop();
}, 500).unref();
