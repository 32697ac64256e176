import { describe, expect, it, vi } from 'vitest';
import { GENERIC_ERROR } from '../errors';
import { createActionRunner } from './runner';

function setup() {
  let busy = '';
  const notices: [string, boolean][] = [];
  const busyLog: string[] = [];
  const refresh = vi.fn(async () => {});
  const run = createActionRunner({
    busy: () => busy,
    setBusy: (name) => {
      busy = name;
      busyLog.push(name);
    },
    notify: (m, e) => notices.push([m, e]),
    refresh,
  });
  return { run, notices, busyLog, refresh, busy: () => busy };
}

function deferred() {
  let resolve!: () => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<void>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe('action runner', () => {
  it('runs one action at a time and drops the others meanwhile', async () => {
    const s = setup();
    const d = deferred();
    const first = vi.fn(() => d.promise);
    const second = vi.fn(async () => {});
    const running = s.run('test', first, '测试邮件已加入队列，正在等待发送。');
    expect(s.busy()).toBe('test');
    await s.run('test', first);
    await s.run('detect', second);
    expect(first).toHaveBeenCalledTimes(1);
    expect(second).not.toHaveBeenCalled();
    d.resolve();
    await running;
    expect(s.notices).toEqual([['测试邮件已加入队列，正在等待发送。', false]]);
    expect(s.refresh).toHaveBeenCalledTimes(1);
    expect(s.busyLog).toEqual(['test', '']);
    await s.run('detect', second);
    expect(second).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['a text', '请先登录', '请先登录'],
    ['an error', new Error('hook config is busy'), 'hook config is busy'],
    ['anything else', { code: 7 }, GENERIC_ERROR],
  ])('shows %s as an error, skips the refresh and clears busy', async (_, reason, text) => {
    const s = setup();
    await s.run('claude', () => Promise.reject(reason), '不该出现');
    expect(s.notices).toEqual([[text, true]]);
    expect(s.refresh).not.toHaveBeenCalled();
    expect(s.busy()).toBe('');
  });
});
