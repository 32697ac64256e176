// The overview inside the real frame, talking to a fake instance.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, within } from '@testing-library/preact';
import { sampleDiagnosis, sampleSnapshot } from '../../preview';
import { previewTransport, setTransport } from '../../transport';
import { installTranslator, resetTranslator, setLanguage } from '../../i18n/translator';
import { Root } from '../../frame/Root';
import type { Agent, CodexStatus, Snapshot } from '../../types';
import { PREFERENCES_SAVED } from '../preferences';
import { AGENT_DISABLED, CODEX_DISABLED, CODEX_TRUSTED, TEST_QUEUED } from './actions';
import { HOOKS_REPAIRED } from './Doctor';
import { fakeInstance, type Handler } from '../../test-harness';

const base = sampleSnapshot('dark');
const snap = (over: Partial<Snapshot> = {}): Snapshot => ({ ...structuredClone(base), ...over });
const withAgent = (id: string, change: Partial<Agent>, over: Partial<Snapshot> = {}): Snapshot =>
  snap({ ...over, agents: base.agents.map((a) => (a.id === id ? { ...a, ...change } : a)) });
const ACCOUNT = { Account: () => ({ user: { email: 'ada@example.com' }, usage: { daily: 12 } }), History: () => ({ events: [] }) };

const settle = () => act(async () => void (await vi.advanceTimersByTimeAsync(0)));
const card = (id: string) => within(document.querySelector<HTMLElement>(`[data-agent="${id}"]`)!);
const button = (scope: ReturnType<typeof card>, name: string) => scope.getByRole('button', { name }) as HTMLButtonElement;
const notice = () => screen.queryByRole('status')?.textContent ?? screen.queryByRole('alert')?.textContent ?? '';

async function show(s: Snapshot | (() => Snapshot), handlers: Record<string, Handler> = {}) {
  const f = fakeInstance({ Snapshot: typeof s === 'function' ? s : () => s, ...ACCOUNT, ...handlers });
  render(<Root />);
  await settle();
  return f;
}

beforeEach(() => vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] }));
afterEach(() => {
  vi.useRealTimers();
  resetTranslator();
  setTransport(previewTransport('dark'));
});

describe('agent cards from the snapshot', () => {
  // agent flags, snapshot's native, last_seen has it; then status label, state text, button, enabled, live
  const cases: [string, Partial<Agent>, boolean, boolean, string, string, string, boolean, boolean][] = [
    ['installed and heard from', { installed: true, detected: true }, true, true, '监听中', '监听已启用', '停用', true, true],
    ['installed, no event yet', { installed: true, detected: true }, true, false, '待首次事件', '监听已启用', '停用', true, false],
    ['detected only', { detected: true }, true, false, '已检测到', '尚未接入', '启用监听', true, false],
    ['heard from but not installed', { detected: true }, true, true, '已检测到', '尚未接入', '启用监听', true, false],
    ['absent, in the desktop host', {}, true, false, '未检测到', '尚未接入', '启用监听', false, false],
    // Outside the host nothing is detected, so enabling stays possible (and fails there).
    ['absent, in a browser', {}, false, false, '等待检测', '尚未接入', '启用监听', true, false],
  ];
  it.each(cases)('%s', async (_, change, native, seen, label, state, action, enabled, live) => {
    await show(withAgent('claude', change, { native, last_seen: seen ? { claude: '2025-01-01T10:00:00Z' } : {} }));
    const c = card('claude');
    expect(c.getByText(label).closest('.tag')!.classList.contains('tag-green')).toBe(live);
    expect(c.getByText(state)).toBeTruthy();
    expect(button(c, action).disabled).toBe(!enabled);
    expect(screen.getByText('正在监听').parentElement!.querySelector('[data-stat="listening"]')!.textContent).toBe(live ? '1' : '0');
  });

  it('shows each agent with its maker line, editions, capabilities and note, in the snapshot order', async () => {
    await show(snap());
    const names = Array.from(document.querySelectorAll('.agent-name')).map((n) => n.textContent);
    expect(names).toEqual(['Codex', 'Claude Code', 'OpenCode', 'ZCode', 'Grok', 'Droid', 'DeepSeek Harness']);
    expect(screen.getByText('07')).toBeTruthy();
    const grok = card('grok');
    expect(grok.getByText('xAI · Grok Build')).toBeTruthy();
    expect(grok.getByRole('group', { name: 'Grok 接入版本' }).textContent).toBe('接入版本CLI · Grok Build');
    expect(grok.getAllByRole('listitem').map((li) => li.textContent)).toEqual(['任务完成', '执行失败', '权限请求']);
    expect(card('zcode').getByText('当前仅支持任务完成，暂不发送可能自动放行的权限请求。')).toBeTruthy();
    expect(card('claude').getByText('✳')).toBeTruthy();
    // Until Codex is enabled its card shows the registry's note, not the connection detail.
    expect(card('codex').getByText('启用后按 Codex 版本单独接入；仅通知，不审批或控制 Agent。')).toBeTruthy();
  });

  it('gives an agent missing from the catalogue no editions, its own name as maker and a plain restart hint', async () => {
    const s = snap({ logged_in: true });
    s.agents.push({ id: 'kiro', name: 'Kiro', detected: true, installed: false, capabilities: ['completed'], note: '' });
    const f = await show(s, { EnableAgent: () => null });
    const c = card('kiro');
    expect(c.queryByRole('group')).toBeNull();
    expect(c.getAllByText('Kiro')).toHaveLength(2);
    expect(document.querySelector('[data-agent="kiro"] [data-logo="unknown"]')).not.toBeNull();
    fireEvent.click(button(c, '启用监听'));
    await settle();
    expect(f.argsOf('EnableAgent')).toEqual([['kiro', true]]);
    expect(notice()).toContain('Kiro 配置已保存；请重启会话，等待首次事件');
  });
});

describe('the Codex card', () => {
  const twoRuntimes: CodexStatus = {
    state: 'ready',
    detail: '',
    runtime_id: 'a',
    runtimes: [
      { id: 'a', edition: 'desktop', state: 'ready' },
      { id: 'b', edition: 'cli', state: 'needs_review' },
    ],
  };
  const enabled = (connection: CodexStatus, over: Partial<Snapshot> = {}) =>
    snap({ settings: { ...base.settings, enabled: { codex: true } }, codex_connection: connection, ...over });

  it('reads the summary, offers review of the pending runtime, and credits the listening count', async () => {
    await show(enabled(twoRuntimes, { last_seen: { codex: '2025-01-01T10:00:00Z' }, logged_in: true }));
    const c = card('codex');
    expect(c.getByText('已连通 · CLI待处理').closest('.tag')!.classList.contains('tag-green')).toBe(true);
    expect(c.getByText('配置已保存')).toBeTruthy();
    expect(c.getByText('已连通的版本继续监听；新版本需要单独完成接入。')).toBeTruthy();
    expect(document.querySelector('[data-stat="listening"]')!.textContent).toBe('1');
    fireEvent.click(button(c, '确认授权'));
    await settle();
    expect(screen.getByRole('dialog').textContent).toContain('连接 Codex');
  });

  it.each([
    // connection, last_seen has codex, status label, extra button, note
    ['not connected yet: the pending runtime and the connection detail', { ...twoRuntimes, detail: '请在 Codex 中确认。' }, false, '等待授权', '确认授权', '请在 Codex 中确认。'],
    ['every runtime ready, none heard from', { state: 'ready', runtimes: [{ id: 'a', edition: 'desktop', state: 'ready' }] }, false, '等待验证', null, '正在自动检查授权和连接状态。'],
    ['every runtime ready, the connection itself not', { state: 'needs_setup', runtimes: [{ id: 'a', edition: 'desktop', state: 'ready' }, { id: 'b', edition: 'cli', state: 'ready' }] }, false, '等待验证', '处理连接', '正在自动检查授权和连接状态。'],
    ['connected, nothing pending', { state: 'ready', runtimes: [{ id: 'a', edition: 'desktop', state: 'ready', last_seen: '2025-01-01T10:00:00Z' }] }, false, '已连通', null, '已检测到的版本分别检查，收到事件后确认连通。'],
  ])('%s', async (_, connection, seen, label, extra, note) => {
    await show(enabled(connection as CodexStatus, { last_seen: seen ? { codex: 'x' } : {} }));
    const c = card('codex');
    expect(c.getByText(label)).toBeTruthy();
    expect(c.getByText(note)).toBeTruthy();
    const labels = c.getAllByRole('button').map((b) => b.textContent);
    expect(labels).toEqual(extra ? [extra, '停用'] : ['停用']);
  });

  it.each([
    ['ready: hooks trusted before, a notice', 'ready', CODEX_TRUSTED, false],
    ['needs_review: the wizard opens', 'needs_review', '', true],
  ])('enable, %s', async (_, state, text, wizard) => {
    let on = false;
    const f = await show(() => (on ? enabled({ state }, { logged_in: true }) : snap({ logged_in: true })), {
      EnableAgent: () => void (on = true),
    });
    fireEvent.click(button(card('codex'), '启用监听'));
    await settle();
    expect(f.argsOf('EnableAgent')).toEqual([['codex', true]]);
    expect(notice()).toBe(text);
    expect(Boolean(screen.queryByRole('dialog'))).toBe(wizard);
    // Its own snapshot, then the runner's refresh.
    expect(f.argsOf('Snapshot').length).toBe(3);
  });

  it('without an account, enabling opens the sign-in dialog instead', async () => {
    const f = await show(snap(), { EnableAgent: () => null });
    fireEvent.click(button(card('codex'), '启用监听'));
    await settle();
    expect(screen.getByRole('dialog').textContent).not.toContain('连接 Codex');
    expect(f.argsOf('EnableAgent')).toEqual([]);
  });

  it('without an account, review opens the sign-in dialog, while disabling still works', async () => {
    const f = await show(enabled(twoRuntimes), { EnableAgent: () => null });
    fireEvent.click(button(card('codex'), '确认授权'));
    expect(screen.getByRole('dialog').textContent).not.toContain('连接 Codex');
    fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    fireEvent.click(button(card('codex'), '停用'));
    await settle();
    expect(f.argsOf('EnableAgent')).toEqual([['codex', false]]);
    expect(notice()).toBe(CODEX_DISABLED);
  });
});

describe('enabling and disabling an agent', () => {
  it('opens the sign-in dialog without an account and calls nothing', async () => {
    const f = await show(withAgent('opencode', { detected: true }), { EnableAgent: () => null });
    fireEvent.click(button(card('opencode'), '启用监听'));
    await settle();
    expect(screen.getByRole('dialog')).toBeTruthy();
    expect(f.argsOf('EnableAgent')).toEqual([]);
  });

  it.each([
    ['enabling', { detected: true }, true, 'OpenCode 配置已保存；请退出并重开 OpenCode 桌面应用或 CLI，等待首次事件'],
    ['disabling', { detected: true, installed: true }, false, AGENT_DISABLED],
  ])('%s tells what comes next', async (_, change, on, text) => {
    const f = await show(withAgent('opencode', change, { logged_in: true }), { EnableAgent: () => null });
    fireEvent.click(button(card('opencode'), on ? '启用监听' : '停用'));
    await settle();
    expect(f.argsOf('EnableAgent')).toEqual([['opencode', on]]);
    expect(notice()).toBe(text);
  });

  it('spins the button of the running agent and disables every other one meanwhile', async () => {
    let finish!: () => void;
    await show(withAgent('droid', { detected: true }, { logged_in: true }), {
      EnableAgent: () => new Promise<void>((r) => (finish = r)),
    });
    fireEvent.click(button(card('droid'), '启用监听'));
    await settle();
    expect(button(card('droid'), '启用监听').querySelector('.spin')).not.toBeNull();
    expect(button(card('claude'), '启用监听').disabled).toBe(true);
    expect((screen.getByRole('button', { name: '重新检测' }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => finish());
    await settle();
    expect(button(card('claude'), '启用监听').disabled).toBe(false);
  });

  it('shows a refusal as an error and keeps the card as it was', async () => {
    await show(withAgent('claude', {}, { logged_in: true }), { EnableAgent: () => Promise.reject('配置文件被占用') });
    fireEvent.click(button(card('claude'), '启用监听'));
    await settle();
    expect(screen.getByRole('alert').textContent).toContain('配置文件被占用');
    expect(card('claude').getByText('等待检测')).toBeTruthy();
  });

  it('translates the enable notice by its frame, leaving the restart hint Chinese', async () => {
    installTranslator('en');
    await show(withAgent('grok', {}, { logged_in: true }), { EnableAgent: () => null });
    fireEvent.click(card('grok').getByRole('button', { name: 'Enable listening' }));
    await settle();
    expect(notice()).toBe('Grok configuration saved; 请重新开启 Grok Build CLI 会话, then wait for the first event');
  });
});

describe('detection', () => {
  it.each([
    ['in a browser it only refreshes', false, 0],
    ['in the host it asks for detection and shows the answer', true, 1],
  ])('%s', async (_, native, asked) => {
    const f = await show(snap({ native }), { RedetectAgents: () => withAgent('zcode', { detected: true }, { native }) });
    fireEvent.click(screen.getByRole('button', { name: '重新检测' }));
    await settle();
    expect(f.argsOf('RedetectAgents').length).toBe(asked);
    expect(f.argsOf('Snapshot').length).toBe(2);
  });
});

describe('notification choices and footer', () => {
  const prefs = (min: number) => ({ ...base.settings.preferences!, min_duration_seconds: min });

  it.each([
    [0, '所有完成事件都会通知；失败及请求以各 Agent 支持的能力为准', "Every completed event is mailed; failures and requests depend on each agent's capabilities"],
    [90, '短于 1.5 分钟的完成事件自动过滤；失败及请求以各 Agent 支持的能力为准', "Completed events under 1.5 minutes are filtered automatically; failures and requests depend on each agent's capabilities"],
    [60, '短于 1 分钟的完成事件自动过滤；失败及请求以各 Agent 支持的能力为准', "Completed events under 1 minute are filtered automatically; failures and requests depend on each agent's capabilities"],
    [180, '短于 3 分钟的完成事件自动过滤；失败及请求以各 Agent 支持的能力为准', "Completed events under 3 minutes are filtered automatically; failures and requests depend on each agent's capabilities"],
  ])('%i seconds', async (min, zh, en) => {
    installTranslator('zh');
    await show(snap({ settings: { ...base.settings, preferences: prefs(min) } }));
    const footer = document.querySelector('.footer-text')!;
    expect(footer.textContent).toBe(zh);
    act(() => void setLanguage('en'));
    await settle();
    expect(footer.textContent).toBe(en);
  });

  it('prefers the account preferences to the snapshot copy', async () => {
    await show(snap({ logged_in: true, settings: { ...base.settings, preferences: prefs(0) } }), {
      Account: () => ({ user: { email: 'ada@example.com' }, preferences: { ...prefs(300), failed: false } }),
    });
    expect(document.querySelector('.footer-text')!.textContent).toContain('短于 5 分钟');
    expect(screen.getByRole('switch', { name: '执行失败' }).getAttribute('aria-checked')).toBe('false');
  });

  it('opens the sign-in dialog from a switch without an account, leaving it as it is', async () => {
    const f = await show(snap());
    const sw = screen.getByRole('switch', { name: '等待输入' });
    fireEvent.click(sw);
    await settle();
    expect(screen.getByRole('dialog')).toBeTruthy();
    expect(sw.getAttribute('aria-checked')).toBe('true');
    expect(f.argsOf('SavePreferences')).toEqual([]);
  });

  it('saves one key of the whole record; the switch moves only with the stored value', async () => {
    let stored = prefs(180);
    const f = await show(() => snap({ logged_in: true, settings: { ...base.settings, preferences: stored } }), {
      ...ACCOUNT,
      SavePreferences: (p) => void (stored = p as typeof stored),
    });
    fireEvent.click(screen.getByRole('switch', { name: '权限请求' }));
    await settle();
    expect(f.argsOf('SavePreferences')).toEqual([[{ ...prefs(180), permission_required: false }]]);
    expect(notice()).toBe(PREFERENCES_SAVED);
    expect(screen.getByRole('switch', { name: '权限请求' }).getAttribute('aria-checked')).toBe('false');
  });

  it('goes to the preferences page from both links', async () => {
    await show(snap());
    for (const name of ['全部设置', '调整策略']) {
      fireEvent.click(screen.getByRole('button', { name: '总览' }));
      fireEvent.click(screen.getByRole('button', { name }));
      expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('偏好设置');
    }
  });
});

describe('hero and status tiles', () => {
  // The check mark and the rising chart say that mail can come: only then are they drawn.
  it.each([
    ['an agent listens, signed in', { logged_in: true }, true],
    ['nothing listens', { logged_in: true, last_seen: {} }, false],
    ['signed out', { logged_in: false }, false],
    ['the service is away', { logged_in: true, error: '云端暂时无法连接' }, false],
  ] as [string, Partial<Snapshot>, boolean][])('%s', async (_, over, healthy) => {
    const s = withAgent('claude', { installed: true, detected: true }, { last_seen: { claude: '2026-12-16T06:00:00Z' }, ...over });
    await show(s);
    expect(document.querySelector('.hero-tile-badge') !== null).toBe(healthy);
    expect(document.querySelector('.sidebar .brand-badge') !== null).toBe(healthy);
    expect(document.querySelector('.nav-dot') !== null).toBe(healthy);
    expect(document.querySelector('.stat-bars')!.classList.contains('stat-bars-idle')).toBe(!healthy);
  });

  it('without an account: invites to sign in, and shows no daily count', async () => {
    const f = await show(snap());
    fireEvent.click(screen.getByRole('button', { name: '连接邮箱，开始使用' }));
    expect(screen.getByRole('dialog')).toBeTruthy();
    expect(f.argsOf('TestEmail')).toEqual([]);
    expect(document.querySelector('[data-stat="daily"]')!.textContent).toBe('—');
    expect(screen.getByRole('group', { name: '运行状态' }).textContent).toContain('/ 7 Agents');
  });

  it('with an account: queues a test mail and waits for it', async () => {
    const f = await show(snap({ logged_in: true }), {
      TestEmail: () => ({ notification_id: 'ntf_1' }),
      NotificationStatus: () => ({ status: 'queued' }),
    });
    expect(document.querySelector('[data-stat="daily"]')!.textContent).toBe('12');
    fireEvent.click(screen.getByRole('button', { name: '发送测试邮件' }));
    await settle();
    expect(f.argsOf('TestEmail')).toHaveLength(1);
    expect(notice()).toBe(TEST_QUEUED);
    const waiting = screen.getByRole('button', { name: '正在等待测试邮件' }) as HTMLButtonElement;
    expect(waiting.disabled).toBe(true);
    expect(waiting.querySelector('.spin')).not.toBeNull();
  });
});

describe('the doctor', () => {
  const doctor = () => within(document.querySelector<HTMLElement>('.doctor-section')!);
  const marks = () =>
    Array.from(document.querySelectorAll('.doctor-check')).map((li) => `${li.getAttribute('data-check')}:${li.classList[1]}`);

  it('runs the checks on request and mends hooks, then checks again', async () => {
    let report = sampleDiagnosis();
    const f = await show(snap({ logged_in: true }), {
      Diagnose: () => structuredClone(report),
      EnableAgent: () => {
        report = { ...report, ok: true, checks: report.checks.map((c) => (c.id === 'hooks' ? { ...c, state: 'ok', repair: false, action: '' } : c)) };
        return null;
      },
    });
    expect(document.querySelector('.doctor-check')).toBeNull();
    fireEvent.click(doctor().getByRole('button', { name: '开始检查' }));
    await settle();
    expect(marks()).toEqual([
      'endpoint:doctor-ok', 'service:doctor-ok', 'account:doctor-ok', 'hooks/claude:doctor-problem',
      'executable/claude:doctor-ok', 'last_hook/claude:doctor-warning', 'outbox:doctor-ok',
    ]);
    expect(doctor().getByText('以下标红的问题解决前，邮件无法送达。')).toBeTruthy();
    expect(doctor().getByText('修复：重新连接 Claude Code（quillmark connect claude）')).toBeTruthy();

    fireEvent.click(doctor().getByRole('button', { name: '修复' }));
    await settle();
    expect(f.argsOf('EnableAgent')).toEqual([['claude', true]]);
    expect(f.count('Diagnose')).toBe(2);
    expect(notice()).toBe(HOOKS_REPAIRED);
    expect(marks()).toContain('hooks/claude:doctor-ok');
    expect(doctor().queryByRole('button', { name: '修复' })).toBeNull();
    expect(doctor().getByText('邮件所需的一切都已就绪。')).toBeTruthy();
  });

  it("lists the service's decisions not to mail, and times in the reader's zone", async () => {
    const report = sampleDiagnosis();
    report.checks = report.checks.map((c) =>
      c.id === 'last_hook' ? { ...c, state: 'ok', title: '最近一次 Hook：Stop', detail: '2026-12-16T06:00:00Z', action: '' } : c,
    );
    const event = (event_id: string, status: string, reason = '', event_type = 'completed') => ({
      event_id, event_type, agent: 'claude', project: 'shop', status, reason, finished_at: '2026-12-16T06:0' + event_id.slice(-1) + ':00Z',
    });
    report.events = [
      event('e1', 'suppressed', 'short_task'),
      event('e2', 'suppressed', 'paused'),
      event('e3', 'suppressed', 'disabled', 'failed'),
      event('e4', 'suppressed', 'permission_merged', 'permission_required'),
      event('e5', 'suppressed', 'attention_expired', 'needs_input'),
      event('e6', 'sent'),
    ];
    await show(snap({ logged_in: true }), { Diagnose: () => structuredClone(report) });
    fireEvent.click(doctor().getByRole('button', { name: '开始检查' }));
    await settle();
    expect(doctor().getByText('12/16 06:00')).toBeTruthy();
    expect(doctor().queryByText('2026-12-16T06:00:00Z')).toBeNull();
    const rows = Array.from(document.querySelectorAll('.doctor-event')).map((li) => li.querySelector('.tag')!.textContent);
    expect(rows).toEqual(['短任务已过滤', '通知已暂停', '此类通知已关闭', '本轮权限提醒已合并', '等待提醒已过期', '邮件服务已接收']);
    expect(document.querySelector('[data-event="e3"]')!.textContent).toContain('执行失败');
  });

  it('reads in English, names and numbers included', async () => {
    installTranslator('en');
    await show(snap({ logged_in: true }), { Diagnose: () => sampleDiagnosis() });
    fireEvent.click(doctor().getByRole('button', { name: 'Run checks' }));
    await settle();
    expect(doctor().getByText('Claude Code configuration holds no Quillmark hooks')).toBeTruthy();
    expect(doctor().getByText('Repair: connect Claude Code again (quillmark connect claude)')).toBeTruthy();
    expect(doctor().getByText('No hook from Claude Code since Quillmark started')).toBeTruthy();
    expect(doctor().getByRole('button', { name: 'Repair' })).toBeTruthy();
  });
});

describe('setup guide', () => {
  it('opens from the sidebar with every agent edition, and closes with its button', async () => {
    await show(snap());
    fireEvent.click(screen.getByRole('button', { name: '接入指南' }));
    const dialog = within(screen.getByRole('dialog'));
    expect(dialog.getByText('三步，把等待交给 Quillmark。')).toBeTruthy();
    expect(dialog.getAllByRole('group').map((g) => g.getAttribute('aria-label'))).toEqual([
      'Codex 接入版本',
      'Claude Code 接入版本',
      'OpenCode 接入版本',
      'ZCode 接入版本',
      'Grok 接入版本',
      'Droid 接入版本',
      'DeepSeek Harness 接入版本',
    ]);
    expect(document.activeElement).toBe(dialog.getByRole('button', { name: '明白了' }));
    fireEvent.click(dialog.getByRole('button', { name: '明白了' }));
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
