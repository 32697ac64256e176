// How the page reaches the running instance. One of three, chosen once at start:
//
// desktop  The window's script message handler `quillmark`. The page posts
//          {op, args}; the promise resolves with the result as JSON text (empty for
//          none) or rejects with the error's text. Host events arrive as a CustomEvent
//          of that name dispatched on window, its detail the payload. The window buttons
//          post WindowMinimise, WindowToggleMaximise, WindowIsMaximised and
//          WindowStartDrag the same way.
// http     The browser shell served by the instance at "/": POST /bridge/<op> with the
//          arguments as a JSON array and the instance's cookie. 200 carries
//          {"result": …} or {"error": "…"} (a bare JSON value is taken as the result);
//          any other status carries the error as text. Host events come from the
//          server-sent event stream GET /events, named as the host event.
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

function httpTransport(win: Window): Transport {
  let source: EventSource | null = null;
  return {
    kind: 'http',
    async call(op, args) {
      let response: Response;
      try {
        response = await win.fetch('/bridge/' + encodeURIComponent(op), {
          method: 'POST',
          credentials: 'same-origin',
          headers: { 'Content-Type': 'application/json' },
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
      // One stream for every subscriber; the browser reconnects it by itself.
      const stream = (source ??= new (win as Window & typeof globalThis).EventSource('/events', { withCredentials: true }));
      const listener = (e: Event) => fn(parseReply((e as MessageEvent).data));
      stream.addEventListener(name, listener);
      return () => stream.removeEventListener(name, listener);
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
