import { describe, expect, it, vi } from 'vitest';
import { errorText } from './errors';
import { PREVIEW_ERROR } from './preview';
import { ADDRESS_USED, createTransport, previewTransport, readEvents, transportKind, UNREACHABLE } from './transport';

function fakeWindow(
  over: { protocol?: string; search?: string; webkit?: unknown; fetch?: unknown; stored?: Record<string, string>; replaceState?: unknown } = {},
): Window {
  const stored = over.stored ?? {};
  return {
    location: { protocol: over.protocol ?? 'http:', search: over.search ?? '', pathname: '/', hash: '' },
    history: { replaceState: over.replaceState ?? (() => {}) },
    sessionStorage: {
      getItem: (k: string) => stored[k] ?? null,
      setItem: (k: string, v: string) => (stored[k] = v),
    },
    webkit: over.webkit,
    fetch: over.fetch,
    addEventListener: window.addEventListener.bind(window),
    removeEventListener: window.removeEventListener.bind(window),
  } as unknown as Window;
}

const handler = { postMessage: vi.fn() };

describe('transport choice', () => {
  it.each([
    ['the window handler', { webkit: { messageHandlers: { quillmark: handler } } }, false, 'desktop'],
    ['the window handler, even on the dev server', { webkit: { messageHandlers: { quillmark: handler } } }, true, 'desktop'],
    ['another handler only', { webkit: { messageHandlers: {} } }, false, 'http'],
    ['a page served over http', {}, false, 'http'],
    ['a page served over https', { protocol: 'https:' }, false, 'http'],
    ['the dev server', {}, true, 'preview'],
    ['a build opened with ?preview', { search: '?preview&lang=en' }, false, 'preview'],
    ['a file opened from disk', { protocol: 'file:' }, false, 'preview'],
  ])('%s', (_, over, dev, kind) => {
    expect(transportKind(fakeWindow(over), dev)).toBe(kind);
  });
});

describe('http bridge', () => {
  // A tab that already holds its session.
  function http(respond: (url: string, init: RequestInit) => Promise<Response>) {
    const fetch = vi.fn(respond);
    return { t: createTransport('http', fakeWindow({ fetch, stored: { 'quillmark.session': 's-1' } }), 'dark'), fetch };
  }

  it('posts the arguments as a JSON array with the session header and no cookie', async () => {
    const { t, fetch } = http(async () => new Response('{"result":null}'));
    await t.call('EnableAgent', ['claude', true]);
    const [url, init] = fetch.mock.calls[0]!;
    expect(url).toBe('/bridge/EnableAgent');
    expect(init).toMatchObject({ method: 'POST', headers: { Authorization: 'Bearer s-1' }, body: '["claude",true]' });
    expect(init.credentials).toBeUndefined();
  });

  it('trades the one-time address for a session once, and takes the code out of the address', async () => {
    const stored: Record<string, string> = {};
    const replaceState = vi.fn();
    const fetch = vi.fn(async (url: string, _init?: RequestInit) =>
      url === '/session' ? new Response('{"session":"s-2"}') : new Response('{"result":1}'),
    );
    const t = createTransport('http', fakeWindow({ fetch, stored, replaceState, search: '?token=c0de' }), 'dark');
    await t.call('Snapshot', []);
    await t.call('Snapshot', []);
    expect(fetch.mock.calls.map((c) => c[0])).toEqual(['/session', '/bridge/Snapshot', '/bridge/Snapshot']);
    expect(fetch.mock.calls[0]![1]).toMatchObject({ method: 'POST', body: 'c0de' });
    expect(fetch.mock.calls[2]![1]).toMatchObject({ headers: { Authorization: 'Bearer s-2' } });
    expect(replaceState).toHaveBeenCalledWith(null, '', '/');
    expect(stored['quillmark.session']).toBe('s-2');
  });

  it.each([
    ['an address already used', '?token=c0de', 401],
    ['no address and no session', '', 0],
  ])('refuses %s with what to do', async (_, search, status) => {
    const fetch = vi.fn(async (_url: string, _init?: RequestInit) => new Response('address already used\n', { status }));
    const t = createTransport('http', fakeWindow({ fetch, search }), 'dark');
    expect(errorText(await t.call('Snapshot', []).catch((e: unknown) => e))).toBe(ADDRESS_USED);
    expect(fetch.mock.calls.every((c) => c[0] === '/session')).toBe(true);
  });

  it.each([
    ['a result', 200, '{"result":{"version":"0.1.5.5"}}', { version: '0.1.5.5' }],
    ['no result', 200, '{"result":null}', undefined],
    ['a bare value', 200, '{"events":[]}', { events: [] }],
    ['a bare text', 200, '"en"', 'en'],
    ['an empty answer', 200, '', undefined],
  ])('resolves %s', async (_, status, body, value) => {
    const { t } = http(async () => new Response(body, { status }));
    await expect(t.call('Snapshot', [])).resolves.toEqual(value);
  });

  it.each([
    ['an operation error', 200, '{"error":"请先登录后启用 Agent"}', '请先登录后启用 Agent'],
    ['a refused request', 401, 'unauthorized\n', 'unauthorized'],
    ['an empty refusal', 503, '', '503'],
    ['an error page', 501, '<!DOCTYPE html><p>Unsupported</p>', '501'],
  ])('rejects %s with its text', async (_, status, body, text) => {
    const type = body.startsWith('<') ? 'text/html' : 'text/plain';
    const { t } = http(async () => new Response(body, { status, headers: { 'Content-Type': type } }));
    const reason = await t.call('EnableAgent', ['claude', true]).catch((e: unknown) => e);
    expect(errorText(reason)).toMatch(new RegExp(`^${text}`));
  });

  it('rejects with a readable text when the instance is gone', async () => {
    const { t } = http(async () => {
      throw new TypeError('Failed to fetch');
    });
    const reason = await t.call('Snapshot', []).catch((e: unknown) => e);
    expect(errorText(reason)).toBe(UNREACHABLE);
  });
});

describe('event stream', () => {
  it('splits events across chunks and joins their data lines', async () => {
    const chunks = ['event: close\ndata: {"a":', '1}\n\nevent: two\ndata: [1,\ndata: 2]\n', '\n: comment\n\nevent: x\n\n'];
    const body = new ReadableStream<Uint8Array>({
      start(c) {
        for (const chunk of chunks) c.enqueue(new TextEncoder().encode(chunk));
        c.close();
      },
    });
    const heard: [string, string][] = [];
    await readEvents(body, (name, data) => heard.push([name, data]));
    expect(heard).toEqual([
      ['close', '{"a":1}'],
      ['two', '[1,\n2]'],
    ]);
  });
});

describe('desktop bridge', () => {
  it.each([
    ['JSON text', '{"requested":true,"tray_ready":false}', { requested: true, tray_ready: false }],
    ['a JSON string', '"en"', 'en'],
    ['nothing', '', undefined],
    ['a value', { a: 1 }, { a: 1 }],
  ])('resolves a reply of %s', async (_, reply, value) => {
    const post = vi.fn(async () => reply);
    const t = createTransport('desktop', fakeWindow({ webkit: { messageHandlers: { quillmark: { postMessage: post } } } }), 'dark');
    await expect(t.call('GetCloseState', [])).resolves.toEqual(value);
    expect(post).toHaveBeenCalledWith({ op: 'GetCloseState', args: [] });
  });

  it('rejects with the host error text and delivers host events from the window', async () => {
    const post = vi.fn(async () => {
      throw '请先登录';
    });
    const t = createTransport('desktop', fakeWindow({ webkit: { messageHandlers: { quillmark: { postMessage: post } } } }), 'dark');
    expect(errorText(await t.call('Logout', []).catch((e: unknown) => e))).toBe('请先登录');
    const heard: unknown[] = [];
    const off = t.onHostEvent('quillmark:close-requested', (p) => heard.push(p));
    window.dispatchEvent(new CustomEvent('quillmark:close-requested', { detail: { requested: true, tray_ready: true } }));
    off();
    window.dispatchEvent(new CustomEvent('quillmark:close-requested', { detail: null }));
    expect(heard).toEqual([{ requested: true, tray_ready: true }]);
  });
});

describe('preview', () => {
  it('answers a fresh sample snapshot, remembers the theme, and refuses the rest', async () => {
    const t = previewTransport('light');
    const first = (await t.call('Snapshot', [])) as { agents: { id: string; detected: boolean }[]; settings: { theme: string } };
    expect(first.agents.map((a) => a.id)).toEqual(['codex', 'claude', 'opencode', 'zcode', 'grok', 'droid', 'deepseek']);
    expect(first.agents.every((a) => !a.detected)).toBe(true);
    expect(first.settings.theme).toBe('light');
    first.settings.theme = 'changed';
    await t.call('SetTheme', ['blue']);
    expect(((await t.call('Snapshot', [])) as typeof first).settings.theme).toBe('dark');
    for (const op of ['EnableAgent', 'InitialLanguage', 'GetTheme', 'CloseWindow']) {
      expect(errorText(await t.call(op, []).catch((e: unknown) => e))).toBe(PREVIEW_ERROR);
    }
  });
});
