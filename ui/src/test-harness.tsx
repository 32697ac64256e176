// Test helpers for the frame and the screens: a transport whose answers each test sets,
// and the whole root drawn against it, so screens run with the real frame, runner and
// refresh.
import { act, render } from '@testing-library/preact';
import { PREVIEW_ERROR, sampleSnapshot } from './preview';
import { setTransport, type Transport } from './transport';
import { Root } from './frame/Root';
import type { Account, HistoryEvent, Snapshot } from './types';

export type Handler = (...args: unknown[]) => unknown;

export function fakeInstance(handlers: Record<string, Handler>, kind: Transport['kind'] = 'preview') {
  const calls: [string, unknown[]][] = [];
  const hostEvents: Record<string, (payload: unknown) => void> = {};
  const t: Transport = {
    kind,
    async call(op, args) {
      calls.push([op, args]);
      const h = handlers[op];
      if (!h) throw new Error(PREVIEW_ERROR);
      return h(...args);
    },
    onHostEvent(name, fn) {
      hostEvents[name] = fn;
      return () => delete hostEvents[name];
    },
  };
  setTransport(t);
  return {
    calls,
    hostEvents,
    count: (op: string) => calls.filter(([o]) => o === op).length,
    argsOf: (op: string) => calls.filter(([o]) => o === op).map(([, a]) => a),
  };
}

export function snapshot(over: Partial<Snapshot> = {}, settings: Partial<Snapshot['settings']> = {}): Snapshot {
  const base = sampleSnapshot('dark');
  return { ...base, native: true, ...over, settings: { ...base.settings, ...settings } };
}

// An instance signed in as ada@example.com, with the given account members and events.
export function signedIn(account: Partial<Account> = {}, events: HistoryEvent[] = [], over: Partial<Snapshot> = {}) {
  return {
    Snapshot: () => snapshot({ logged_in: true, ...over }),
    Account: () => ({ user: { email: 'ada@example.com' }, ...account }),
    History: () => ({ events }),
  };
}

export async function settle() {
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}

export async function renderPage(page: string) {
  const result = render(<Root initialPage={page} />);
  await settle();
  return result;
}
