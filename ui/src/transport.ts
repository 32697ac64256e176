// How the page reaches the running instance. One of three, chosen once at start:
//
// desktop  The window's script message handler `quillmark`. The page posts
//          {op, args}; the promise resolves with the result as JSON text (empty for
//          none) or rejects with the error's text. Host events arrive as a CustomEvent
//          of that name dispatched on window, its detail the payload. The window buttons
//          post WindowMinimise, WindowToggleMaximise, WindowIsMaximised and
//          WindowStartDrag the same way.
// http     The browser shell served by the instance at "/": POST /bridge/<op> with the
//          arguments as a JSON array and "Authorization: Bearer <session>". 200 carries
//          {"result": …} or {"error": "…"} (a bare JSON value is taken as the result);
//          any other status carries the error as text. Host events come from the
//          server-sent event stream GET /events (read with fetch, for the header), named
//          as the host event. The session: the address's ?token= code traded once at
//          POST /session, kept in the tab's session storage. No cookie: every page on the
//          loopback makes the browser send those.
// preview  No instance: the sample snapshot of the preview and a refusal for the rest.
import { PREVIEW_ERROR, sampleDiagnosis, sampleSnapshot } from './preview';
import type { Theme } from './types';

export type TransportKind = 'desktop' | 'http' | 'preview';

export interface Transport {
  kind: TransportKind;
  call(op: string, args: unknown[]): Promise<unknown>;
  onHostEvent(name: string, fn: (payload: unknown) => void): () => void;
}

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown> | unknown;
}

type HostWindow = Window & {
  webkit?: { messageHandlers?: { quillmark?: MessageHandler } };
};

export const UNREACHABLE = '无法连接 Quillmark，请确认应用仍在运行。';
export const ADDRESS_USED = '这个地址只能打开一次，已经用过了。请在命令行运行 quillmark ui 取得新的地址。';
const SESSION_KEY = 'quillmark.session';
// How long a lost event stream waits before it is opened again.
const RECONNECT_MS = 2000;

export function transportKind(win: Window, dev: boolean): TransportKind {
  if ((win as HostWindow).webkit?.messageHandlers?.quillmark) return 'desktop';
  const preview = new URLSearchParams(win.location.search).has('preview');
  if (!dev && !preview && /^https?:$/.test(win.location.protocol)) return 'http';
  return 'preview';
}

// A reply of JSON text becomes its value; text that is not JSON stays text.
function parseReply(reply: unknown): unknown {
  if (typeof reply !== 'string') return reply ?? undefined;
  if (reply === '') return undefined;
  try {
    return JSON.parse(reply);
  } catch {
    return reply;
  }
}

function desktopTransport(win: Window): Transport {
  const handler = (win as HostWindow).webkit!.messageHandlers!.quillmark!;
  return {
    kind: 'desktop',
    async call(op, args) {
      return parseReply(await handler.postMessage({ op, args }));
    },
    onHostEvent(name, fn) {
      const listener = (e: Event) => fn((e as CustomEvent).detail);
      win.addEventListener(name, listener);
      return () => win.removeEventListener(name, listener);
    },
  };
}

function isEnvelope(v: unknown): v is { result?: unknown; error?: unknown } {
  if (!v || typeof v !== 'object' || Array.isArray(v)) return false;
  const keys = Object.keys(v);
  return keys.length === 1 && (keys[0] === 'result' || keys[0] === 'error');
}

// The tab's session: the address's one-time code traded for one (and taken out of the
// address bar and history at once), else the one this tab got before a reload.
async function openSession(win: Window): Promise<string> {
  const params = new URLSearchParams(win.location.search);
  const code = params.get('token');
  if (code !== null) {
    params.delete('token');
    const rest = params.toString();
    win.history?.replaceState(null, '', win.location.pathname + (rest ? '?' + rest : '') + win.location.hash);
    let response: Response | undefined;
    try {
      response = await win.fetch('/session', { method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: code });
    } catch {
      throw new Error(UNREACHABLE);
    }
    if (response.ok) {
      const session = ((await response.json()) as { session?: unknown }).session;
      if (typeof session === 'string' && session !== '') {
        win.sessionStorage.setItem(SESSION_KEY, session);
        return session;
      }
    }
  }
  const stored = win.sessionStorage.getItem(SESSION_KEY);
  if (stored) return stored;
  throw new Error(ADDRESS_USED);
}

// Splits a server-sent event stream into its events, calling emit(name, data) for each.
export async function readEvents(body: ReadableStream<Uint8Array>, emit: (name: string, data: string) => void): Promise<void> {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  let buffer = '';
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    buffer += decoder.decode(value, { stream: true }).replace(/\r\n?/g, '\n');
    let end: number;
    while ((end = buffer.indexOf('\n\n')) >= 0) {
      const block = buffer.slice(0, end);
      buffer = buffer.slice(end + 2);
      let name = 'message';
      const data: string[] = [];
      for (const line of block.split('\n')) {
        const colon = line.indexOf(':');
        const field = colon < 0 ? line : line.slice(0, colon);
        const text = colon < 0 ? '' : line.slice(colon + 1).replace(/^ /, '');
        if (field === 'event') name = text;
        else if (field === 'data') data.push(text);
      }
      if (data.length > 0) emit(name, data.join('\n'));
    }
  }
}

function httpTransport(win: Window): Transport {
  let session: Promise<string> | null = null;
  const ready = () => (session ??= openSession(win));
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  let streaming = false;

  // One stream for every subscriber, opened again whenever it ends.
  function stream() {
    if (streaming) return;
    streaming = true;
    void (async () => {
      for (;;) {
        try {
          const secret = await ready();
          const response = await win.fetch('/events', { headers: { Authorization: `Bearer ${secret}` }, cache: 'no-store' });
          if (response.ok && response.body) {
            await readEvents(response.body, (name, data) => {
              for (const fn of listeners.get(name) ?? []) fn(parseReply(data));
            });
          }
        } catch {
          // Gone for now: tried again below.
        }
        await new Promise((r) => setTimeout(r, RECONNECT_MS));
      }
    })();
  }

  return {
    kind: 'http',
    async call(op, args) {
      const secret = await ready();
      let response: Response;
      try {
        response = await win.fetch('/bridge/' + encodeURIComponent(op), {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${secret}` },
          body: JSON.stringify(args),
        });
      } catch {
        throw new Error(UNREACHABLE);
      }
      const text = await response.text();
      if (!response.ok) {
        // A page (a proxy's or another server's) is no message for the user.
        const html = (response.headers.get('Content-Type') ?? '').includes('html');
        throw new Error((!html && text.trim()) || `${response.status} ${response.statusText}`.trim());
      }
      const value = parseReply(text);
      if (isEnvelope(value)) {
        if ('error' in value) throw new Error(String(value.error));
        return value.result ?? undefined;
      }
      return value;
    },
    onHostEvent(name, fn) {
      let set = listeners.get(name);
      if (!set) listeners.set(name, (set = new Set()));
      set.add(fn);
      stream();
      return () => set.delete(fn);
    },
  };
}

export function previewTransport(theme: Theme): Transport {
  const snapshot = sampleSnapshot(theme);
  return {
    kind: 'preview',
    async call(op, args) {
      if (op === 'Snapshot') return structuredClone(snapshot);
      if (op === 'Diagnose') return sampleDiagnosis();
      if (op === 'SetTheme') {
        snapshot.settings.theme = args[0] === 'light' ? 'light' : 'dark';
        return undefined;
      }
      throw new Error(PREVIEW_ERROR);
    },
    onHostEvent() {
      return () => {};
    },
  };
}

export function createTransport(kind: TransportKind, win: Window, theme: Theme): Transport {
  if (kind === 'desktop') return desktopTransport(win);
  if (kind === 'http') return httpTransport(win);
  return previewTransport(theme);
}

let current: Transport | null = null;

export function setTransport(t: Transport): void {
  current = t;
}

function transport(): Transport {
  current ??= previewTransport('dark');
  return current;
}

export function currentTransportKind(): TransportKind {
  return transport().kind;
}

// Every request to the instance goes through here.
export function call<T = unknown>(op: string, ...args: unknown[]): Promise<T> {
  return transport().call(op, args) as Promise<T>;
}

// Subscribes to a host event; returns the unsubscribe operation.
export function onHostEvent(name: string, fn: (payload: unknown) => void): () => void {
  return transport().onHostEvent(name, fn);
}
