import { describe, expect, it } from 'vitest';
import { sampleSnapshot } from '../preview';
import type { Account, HistoryEvent, Snapshot } from '../types';
import { createErrorReporter } from './notices';
import { createRefresher } from './refresh';

type Answers = Record<string, () => Promise<unknown>>;

function setup(answers: Answers, alive = () => true) {
  const notices: [string, boolean][] = [];
  const state: { snapshot: Snapshot | null; account: Account | null; events: HistoryEvent[] } = {
    snapshot: null,
    account: null,
    events: [],
  };
  const calls: string[] = [];
  const notify = (m: string, e: boolean) => notices.push([m, e]);
  const refresh = createRefresher({
    call: (op) => {
      calls.push(op);
      return answers[op]!();
    },
    alive,
    setSnapshot: (s) => (state.snapshot = s),
    notify,
    reportError: createErrorReporter((t) => notify(t, true)),
    setAccount: (a, ev) => {
      state.account = a;
      state.events = ev;
    },
  });
  return { refresh, notices, state, calls };
}

const snapshot = (over: Partial<Snapshot> = {}): Snapshot => ({ ...sampleSnapshot('dark'), ...over });
const account: Account = { user: { email: 'ada@example.com' } };
const event: HistoryEvent = { event_id: 'evt_1', event_type: 'completed' };

describe('refresh', () => {
  it('shows one notice for the same background error in ten snapshots, and again after it cleared', async () => {
    let current = snapshot({ error: '投递失败：服务不可用' });
    const s = setup({ Snapshot: async () => current });
    for (let i = 0; i < 10; i++) await s.refresh();
    expect(s.notices).toEqual([['投递失败：服务不可用', true]]);
    current = snapshot();
    await s.refresh();
    current = snapshot({ error: '投递失败：服务不可用' });
    await s.refresh();
    expect(s.notices).toHaveLength(2);
  });

  it('loads the account and history while signed in, and clears them when signed out', async () => {
    let current = snapshot({ logged_in: true });
    const s = setup({
      Snapshot: async () => current,
      Account: async () => account,
      History: async () => ({ events: [event] }),
    });
    await s.refresh();
    expect(s.state.account).toEqual(account);
    expect(s.state.events).toEqual([event]);
    current = snapshot({ logged_in: false });
    await s.refresh();
    expect(s.state.account).toBeNull();
    expect(s.state.events).toEqual([]);
    expect(s.calls).toEqual(['Snapshot', 'Account', 'History', 'Snapshot']);
  });

  it('keeps the former account and history when either call fails', async () => {
    let failHistory = false;
    const s = setup({
      Snapshot: async () => snapshot({ logged_in: true, error: '后台错误' }),
      Account: async () => account,
      History: async () => {
        if (failHistory) throw new Error('请先登录');
        return { events: [event] };
      },
    });
    await s.refresh();
    failHistory = true;
    await s.refresh();
    expect(s.state.account).toEqual(account);
    expect(s.state.events).toEqual([event]);
    expect(s.notices).toEqual([
      ['后台错误', true],
      ['请先登录', true],
    ]);
  });

  it('shows the start-up notice as the snapshot says, and keeps the last snapshot on failure', async () => {
    let fail = false;
    const s = setup({
      Snapshot: async () => {
        if (fail) throw new Error('无法连接');
        return snapshot({ notice: '已更新到 0.1.5', notice_error: false });
      },
    });
    await s.refresh();
    const kept = s.state.snapshot;
    fail = true;
    await s.refresh();
    expect(s.state.snapshot).toBe(kept);
    expect(s.notices).toEqual([
      ['已更新到 0.1.5', false],
      ['无法连接', true],
    ]);
  });

  it('joins a refresh already running instead of starting another', async () => {
    let release!: (s: Snapshot) => void;
    const s = setup({ Snapshot: () => new Promise((r) => (release = r)) });
    const a = s.refresh();
    const b = s.refresh();
    expect(b).toBe(a);
    release(snapshot());
    await a;
    expect(s.calls).toEqual(['Snapshot']);
  });

  it('drops answers that arrive after the root is gone', async () => {
    let alive = true;
    const s = setup({ Snapshot: async () => snapshot({ error: 'x' }) }, () => alive);
    const pending = s.refresh();
    alive = false;
    await pending;
    expect(s.state.snapshot).toBeNull();
    expect(s.notices).toEqual([]);
  });
});
