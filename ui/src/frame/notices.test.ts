import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createErrorReporter, createNoticeCenter, ERROR_NOTICE_MS, NOTICE_MS, type Notice } from './notices';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function center() {
  const shown: (Notice | null)[] = [];
  const c = createNoticeCenter((n) => shown.push(n));
  const current = () => shown[shown.length - 1] ?? null;
  return { c, shown, current };
}

describe('notices', () => {
  it.each([
    [false, NOTICE_MS],
    [true, ERROR_NOTICE_MS],
  ])('error=%s hides itself after %i ms', (error, ms) => {
    const { c, current } = center();
    c.show('已保存', error);
    vi.advanceTimersByTime(ms - 1);
    expect(current()).toMatchObject({ message: '已保存', error });
    vi.advanceTimersByTime(1);
    expect(current()).toBeNull();
  });

  it('ignores the error already showing without restarting its timer', () => {
    const { c, shown, current } = center();
    c.show('出错了', true);
    vi.advanceTimersByTime(ERROR_NOTICE_MS - 1000);
    c.show('出错了', true);
    expect(shown).toHaveLength(1);
    vi.advanceTimersByTime(1000);
    expect(current()).toBeNull();
  });

  it.each([
    ['another error', '出错了', true, '另一个错误', true],
    ['a success with the same text', '出错了', true, '出错了', false],
    ['the same success', '已保存', false, '已保存', false],
  ])('replaces and restarts for %s', (_, first, firstError, second, secondError) => {
    const { c, shown, current } = center();
    c.show(first, firstError);
    vi.advanceTimersByTime(3000);
    c.show(second, secondError);
    expect(shown).toHaveLength(2);
    expect(current()).toMatchObject({ message: second, error: secondError });
    vi.advanceTimersByTime((secondError ? ERROR_NOTICE_MS : NOTICE_MS) - 1);
    expect(current()).not.toBeNull();
  });

  it('hides at once when dismissed, and a later timer does nothing', () => {
    const { c, shown, current } = center();
    c.show('已保存');
    c.dismiss();
    expect(current()).toBeNull();
    vi.advanceTimersByTime(NOTICE_MS);
    expect(shown).toHaveLength(2);
  });
});

describe('error reporter', () => {
  it('shows each distinct background error once, and again after it went away', () => {
    const shown: string[] = [];
    const report = createErrorReporter((t) => shown.push(t));
    for (let i = 0; i < 10; i++) report('投递失败');
    expect(shown).toEqual(['投递失败']);
    report('另一个错误');
    report('投递失败');
    expect(shown).toEqual(['投递失败', '另一个错误', '投递失败']);
    report('');
    report('投递失败');
    expect(shown).toEqual(['投递失败', '另一个错误', '投递失败', '投递失败']);
  });
});
