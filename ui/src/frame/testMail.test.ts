import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TEST_MAIL_POLL_MS, watchTestMail } from './testMail';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function watch(statuses: (string | Error)[]) {
  const outcome: string[] = [];
  const call = vi.fn(async () => {
    const next = statuses.shift();
    if (next instanceof Error) throw next;
    return { status: next };
  });
  const stop = watchTestMail('ntf_1', {
    call,
    sent: () => outcome.push('sent'),
    failed: () => outcome.push('failed'),
    error: (t) => outcome.push(`error: ${t}`),
  });
  return { outcome, call, stop };
}

describe('test-mail watch', () => {
  it.each([
    [['queued', 'sending', 'sent'], 'sent', 3],
    [['queued', 'failed'], 'failed', 2],
    [['suppressed'], 'failed', 1],
    [['queued', new Error('服务不可用')], 'error: 服务不可用', 2],
  ])('%j ends as %s after %i polls', async (statuses, end, polls) => {
    const w = watch([...statuses]);
    for (let i = 0; i < 5; i++) await vi.advanceTimersByTimeAsync(TEST_MAIL_POLL_MS);
    expect(w.outcome).toEqual([end]);
    expect(w.call).toHaveBeenCalledTimes(polls);
    expect(w.call).toHaveBeenCalledWith('NotificationStatus', 'ntf_1');
  });

  it('drops an answer that arrives after the watch stopped', async () => {
    let answer!: (v: unknown) => void;
    const outcome: string[] = [];
    const stop = watchTestMail('ntf_2', {
      call: () => new Promise((r) => (answer = r)),
      sent: () => outcome.push('sent'),
      failed: () => outcome.push('failed'),
      error: () => outcome.push('error'),
    });
    await vi.advanceTimersByTimeAsync(TEST_MAIL_POLL_MS);
    stop();
    answer({ status: 'sent' });
    await vi.advanceTimersByTimeAsync(TEST_MAIL_POLL_MS * 3);
    expect(outcome).toEqual([]);
  });
});
