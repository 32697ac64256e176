import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { act, fireEvent, screen, within } from '@testing-library/preact';
import { installTranslator, resetTranslator, setLanguage } from '../../i18n/translator';
import { previewTransport, setTransport } from '../../transport';
import type { HistoryEvent } from '../../types';
import { fakeInstance, renderPage, signedIn, snapshot } from '../../test-harness';

beforeEach(() => resetTranslator());
afterEach(() => {
  resetTranslator();
  setTransport(previewTransport('dark'));
});

const EVENTS: HistoryEvent[] = [
  {
    event_id: 'a',
    event_type: 'needs_input',
    project: 'quillmark',
    agent: 'claude',
    duration_seconds: 125,
    status: 'sent',
    reason: '',
    finished_at: '2025-03-04T05:06:00Z',
  },
  { event_id: 'b', event_type: 'mystery', project: 'atlas', agent: 'robot', status: 'suppressed', reason: 'short_task' },
  { event_id: 'c', event_type: 'failed', project: 'zed', agent: 'codex', duration_seconds: 0, status: 'failed' },
];

const rows = () => screen.getAllByRole('row').slice(1);
const cells = (row: HTMLElement) => within(row).getAllByRole('cell');

describe('notification history', () => {
  it('lists each event in the order received', async () => {
    fakeInstance(signedIn({}, EVENTS));
    await renderPage('activity');
    const head = screen.getAllByRole('columnheader').map((c) => c.textContent);
    expect(head).toEqual(['事件与项目', 'Agent', '耗时', '发送状态', '时间']);
    const [first, second, third] = rows();

    expect(cells(first!).map((c) => c.textContent)).toEqual(['等待输入quillmark', 'Claude Code', '2m 5s', '邮件服务已接收', '03/04 05:06']);
    expect(first!.querySelector('.tag-green')).not.toBeNull();

    // An unknown type reads as a completed task, an unknown agent as itself, no duration as unknown.
    expect(cells(second!).map((c) => c.textContent)).toEqual(['任务完成atlas', 'robot', '未知', '短任务已过滤', '—']);
    expect(second!.querySelector('.tag-green, .tag-red')).toBeNull();

    expect(cells(third!).map((c) => c.textContent).slice(0, 4)).toEqual(['执行失败zed', 'Codex', '0m 0s', '发送失败']);
    expect(third!.querySelector('.tag-red')).not.toBeNull();
  });

  it.each([
    [false, 4, '登录后同步'],
    [true, 0, '本地已同步'],
    [true, 3, '3 条本地待同步'],
  ])('signed in %s with %i queued: the tag reads %s', async (loggedIn, queued, tag) => {
    fakeInstance(loggedIn ? signedIn({}, [], { queued }) : { Snapshot: () => snapshot({ queued }) });
    await renderPage('activity');
    expect(screen.getByText(tag).classList.contains('tag')).toBe(true);
  });

  it('without events invites to connect an agent, which opens the overview', async () => {
    fakeInstance({ Snapshot: () => snapshot() });
    await renderPage('activity');
    expect(screen.queryByRole('table')).toBeNull();
    expect(screen.getByText('还没有需要打扰你的事')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '去连接 Agent' }));
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('总览.');
  });

  it('reads in English, dates included', async () => {
    fakeInstance(signedIn({}, EVENTS, { queued: 3 }));
    installTranslator('zh');
    await renderPage('activity');
    act(() => void setLanguage('en'));
    expect(screen.getByText('3 queued locally')).toBeTruthy();
    const [first, second] = rows();
    expect(cells(first!).map((c) => c.textContent)).toEqual([
      'Waiting for inputquillmark',
      'Claude Code',
      '2m 5s',
      'Accepted by email service',
      '03/04, 05:06 AM',
    ]);
    expect(cells(second!)[2]!.textContent).toBe('Unknown');
  });
});
