import { describe, expect, it } from 'vitest';
import { sampleSnapshot } from '../../preview';
import { translate } from '../../i18n/translate';
import type { CodexRuntimeStatus, CodexStatus, Snapshot } from '../../types';
import { codexSummary, runtimeLabel } from './codex';

const rt = (id: string, state: string, edition = 'desktop', last_seen?: string): CodexRuntimeStatus => ({
  id,
  edition,
  state,
  ...(last_seen ? { last_seen } : {}),
});

function codex(connection: Partial<CodexStatus>, seen: boolean, enabled = true): Snapshot {
  const s = sampleSnapshot('dark');
  return {
    ...s,
    settings: { ...s.settings, enabled: { codex: enabled } },
    codex_connection: { state: 'ready', ...connection },
    last_seen: seen ? { codex: '2025-01-01T10:00:00Z' } : {},
  };
}

const T = '2025-01-01T09:00:00Z';

describe('Codex summary', () => {
  // connection, S's last_seen has codex, then label, connected, pending runtime id
  const cases: [string, Partial<CodexStatus>, boolean, string, boolean, string | null][] = [
    ['one ready unseen runtime credited with the event, one to review (cli)',
      { runtimes: [rt('a', 'ready'), rt('b', 'needs_review', 'cli')] }, true, '已连通 · CLI待处理', true, 'b'],
    ['the same with a desktop runtime to review',
      { runtimes: [rt('a', 'ready', 'cli'), rt('b', 'needs_setup', 'desktop')] }, true, '已连通 · 桌面版待处理', true, 'b'],
    ['the same without any event: the pending runtime speaks',
      { runtimes: [rt('a', 'ready'), rt('b', 'needs_review', 'cli')] }, false, '等待授权', false, 'b'],
    ['all ready, none seen', { state: 'ready', runtimes: [rt('a', 'ready'), rt('b', 'ready', 'cli')] }, false, '等待验证', false, null],
    // Two ready runtimes: an unstamped event cannot be credited to either.
    ['two ready, an event without origin', { runtimes: [rt('a', 'ready'), rt('b', 'ready', 'cli')] }, true, '等待验证', false, null],
    ['a ready runtime heard from', { runtimes: [rt('a', 'ready', 'desktop', T), rt('b', 'ready', 'cli')] }, false, '已连通', true, null],
    ['nothing ready: the first pending one', { runtimes: [rt('a', 'needs_setup'), rt('b', 'not_found', 'cli')] }, true, '需要配置', false, 'a'],
    ['one runtime not configured', { runtimes: [rt('a', 'not_configured')] }, false, '尚未接入', false, 'a'],
    // Without runtimes only the connection's state counts, and nothing is pending.
    ['state needs_review', { state: 'needs_review' }, true, '等待授权', false, null],
    ['state disabled', { state: 'disabled' }, false, '回调已停用', false, null],
    ['state needs_setup', { state: 'needs_setup' }, false, '需要修复', false, null],
    ['state not_found', { state: 'not_found', runtimes: [] }, false, '找不到程序', false, null],
    ['state unknown', { state: 'error' }, true, '授权待检查', false, null],
    ['state ready, seen', { state: 'ready' }, true, '已连通', true, null],
    ['state ready, not seen', { state: 'ready' }, false, '等待验证', false, null],
  ];
  it.each(cases)('%s', (_, connection, seen, label, connected, pending) => {
    const summary = codexSummary(codex(connection, seen));
    expect(summary.label).toBe(label);
    expect(summary.connected).toBe(connected);
    expect(summary.pending?.id ?? null).toBe(pending);
    // Every label the card can show has an English entry.
    expect(translate(label, 'en')).not.toBe(label);
  });

  it('is "尚未连接" while Codex is not enabled, whatever the connection says', () => {
    const summary = codexSummary(codex({ runtimes: [rt('a', 'ready', 'desktop', T)] }, true, false));
    expect(summary).toEqual({ label: '尚未连接', connected: false, pending: null });
  });
});

describe('runtime label', () => {
  it.each([
    [rt('a', 'ready', 'cli', T), '已连通', 'Connected'],
    [rt('a', 'ready'), '等待首次事件', 'Waiting for first event'],
    [rt('a', 'needs_review'), '等待授权', 'Awaiting authorization'],
    [rt('a', 'needs_setup'), '需要配置', 'Setup needed'],
    [rt('a', 'disabled'), '回调已停用', 'Callbacks disabled'],
    [rt('a', 'not_configured'), '尚未接入', 'Not connected'],
    [rt('a', 'not_found'), '未检测到', 'Not detected'],
    [rt('a', 'broken'), '检查未通过', 'Check failed'],
  ])('%j reads %s (English %s)', (runtime, label, english) => {
    expect(runtimeLabel(runtime)).toBe(label);
    expect(translate(label, 'en')).toBe(english);
  });
});
