// The Codex wizard inside the real frame, opened from the overview's Codex card and
// driven by a scripted instance.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, screen, within } from '@testing-library/preact';
import { installTranslator, resetTranslator } from '../../i18n/translator';
import { previewTransport, setTransport } from '../../transport';
import type { CodexConsent, CodexHook, CodexRuntimeStatus, CodexStatus, Snapshot } from '../../types';
import { fakeInstance, renderPage, settle, snapshot, type Handler } from '../../test-harness';
import {
  CODEX_CONNECTED,
  CONSENT_DECLINED,
  CONSENT_EXPIRED,
  CONSENT_SAVED,
  REVIEW_COPIED,
  REVIEW_OPENED,
  RUNTIME_CHANGED,
} from './model';

const A = 'a'.repeat(24);
const B = 'b'.repeat(24);
const C = 'c'.repeat(24);
const COMMAND = '"C:\\Program Files\\Quillmark\\quillmark.exe" quillmark-hook-codex';
const HOME = 'C:\\Users\\ada\\.codex';
const EVENTS = ['sessionStart', 'sessionEnd', 'userPromptSubmit', 'permissionRequest', 'stop'];
const SEEN = '2025-03-04T05:06:00Z';
const DETAILS: Record<string, string> = {
  needs_review: 'Codex 尚未信任 Quillmark 回调，请在接入向导中查看本次授权内容，再点击“同意并连接”。',
  needs_setup: '回调配置不完整或程序路径已变化，请修复配置后继续。',
  ready: '授权已确认。请重新打开 Codex 会话，发送一条消息以验证连接。',
};

const hook = (eventName: string, over: Partial<CodexHook> = {}): CodexHook => ({
  key: `${HOME}\\hooks.json:${eventName}:0:0`,
  currentHash: `sha256:${eventName}`,
  eventName,
  command: COMMAND,
  sourcePath: `${HOME}\\hooks.json`,
  source: 'user',
  handlerType: 'command',
  isManaged: false,
  matcher: '',
  async: false,
  timeoutSec: 10,
  trustStatus: 'untrusted',
  enabled: true,
  ...over,
});
const fiveHooks = (trustStatus: string) => EVENTS.map((e) => hook(e, { trustStatus }));

function runtime(id: string, edition: string, state: string, over: Partial<CodexRuntimeStatus> = {}, conn: Partial<CodexStatus> = {}): CodexRuntimeStatus {
  const cli = edition === 'cli' ? `C:\\Users\\ada\\.local\\bin\\codex-${id[0]}.exe` : `C:\\Users\\ada\\AppData\\Local\\OpenAI\\Codex\\bin\\${id[0]}\\codex.exe`;
  const detail = DETAILS[state] ?? '';
  const hooks = fiveHooks(state === 'ready' ? 'trusted' : 'untrusted');
  return { id, edition, cli, home: HOME, state, detail, connection: { runtime_id: id, state, detail, cli, can_open: true, command: COMMAND, hooks, ...conn }, ...over };
}

// The instance's status of Codex as a whole: the first (or preferred) runtime's own, with the list.
function aggregate(runtimes: CodexRuntimeStatus[], preferred = ''): CodexStatus {
  const chosen = runtimes.find((r) => r.id === preferred) ?? runtimes[0]!;
  return { ...chosen.connection!, runtime_id: chosen.id, runtimes };
}

const snap = (connection: CodexStatus, { enabled = true, seen = false } = {}): Snapshot =>
  snapshot({ logged_in: true, codex_connection: connection, last_seen: seen ? { codex: SEEN } : {} }, { enabled: { codex: enabled } });

const consent = (token: string, hooks = fiveHooks('untrusted')): CodexConsent => ({
  token,
  expires_at: new Date(Date.now() + 5 * 60 * 1000).toISOString(),
  cli: 'C:\\Users\\ada\\AppData\\Local\\OpenAI\\Codex\\bin\\a\\codex.exe',
  command: COMMAND,
  config_path: `${HOME}\\config.toml`,
  hooks,
});

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// An instance whose snapshot and Codex status the test can change, handing out numbered tokens.
function instance(initial: Snapshot, handlers: Record<string, Handler> = {}) {
  const state = { snapshot: initial };
  let n = 0;
  const f = fakeInstance({
    // A fresh copy each time, as the instance would answer.
    Snapshot: () => structuredClone(state.snapshot),
    Account: () => ({ user: { email: 'ada@example.com' } }),
    History: () => ({ events: [] }),
    CodexConnection: () => state.snapshot.codex_connection,
    PrepareCodexRuntimeConsent: (id) => consent(`tok-${String(id)[0]}-${++n}`),
    PrepareCodexConsent: () => consent(`tok-any-${++n}`),
    CancelCodexConsent: () => undefined,
    ...handlers,
  });
  return { ...f, state };
}

const advance = async (ms: number) => {
  await act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
  await settle();
};

const dialog = () => screen.queryByRole('dialog');
const inDialog = () => within(screen.getByRole('dialog'));
const button = (name: string) => inDialog().getByRole('button', { name }) as HTMLButtonElement;
const queryButton = (name: string) => inDialog().queryByRole('button', { name }) as HTMLButtonElement | null;
const step = (n: string) => screen.getByRole('dialog').querySelector<HTMLElement>(`[data-step="${n}"]`)!;
const done = (n: string) => step(n).querySelector<HTMLElement>('.cx-badge')!.dataset.done === 'true';
const title = (n: string) => step(n).querySelector('h3')!.textContent;
const info = () => screen.getByRole('dialog').querySelector('[data-info]')?.textContent ?? null;
const feedback = () => screen.getByRole('dialog').querySelector('.cx-feedback')?.textContent ?? null;
const consentBox = () => screen.getByRole('dialog').querySelector<HTMLElement>('.cx-consent');
const hookLines = () => Array.from(consentBox()!.querySelectorAll('.cx-hook-lines li')).map((li) => li.textContent);
const tabs = () => inDialog().queryAllByRole('tab') as HTMLButtonElement[];
const alert = () => screen.queryByRole('alert')?.textContent ?? '';
const status = () => screen.queryByRole('status')?.textContent ?? '';
const READING = '正在读取本次授权内容…';
const REVIEW_AGAIN = '重新查看授权内容';
const CHECK = '重新检查授权和连接';

// Renders the overview and opens the wizard with the Codex card's review button.
async function openFromCard() {
  await renderPage('overview');
  const card = within(document.querySelector<HTMLElement>('[data-agent="codex"]')!);
  const review = card.getAllByRole('button').find((b) => b.textContent !== '停用')!;
  fireEvent.click(review);
  await settle();
}

async function openWizard(initial: Snapshot, handlers: Record<string, Handler> = {}) {
  const f = instance(initial, handlers);
  await openFromCard();
  return f;
}

const oneToReview = () => snap(aggregate([runtime(A, 'desktop', 'needs_review')]));

beforeEach(() => {
  resetTranslator();
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  vi.setSystemTime(new Date('2025-03-04T08:00:00Z'));
});
afterEach(() => {
  vi.useRealTimers();
  resetTranslator();
  setTransport(previewTransport('dark'));
});

describe('preparing the consent', () => {
  it('reads the consent for the pre-selected runtime, then shows its hooks, command and details', async () => {
    const answer = deferred<CodexConsent>();
    const f = await openWizard(oneToReview(), { PrepareCodexRuntimeConsent: () => answer.promise });
    expect(f.argsOf('PrepareCodexRuntimeConsent')).toEqual([[A]]);
    expect(inDialog().getByText(READING)).toBeTruthy();
    expect(consentBox()).toBeNull();
    expect(button(CHECK).disabled).toBe(true);

    answer.resolve(consent('tok-1'));
    await settle();
    expect(inDialog().queryByText(READING)).toBeNull();
    expect(hookLines()).toEqual([
      '会话开始：识别连接',
      '会话结束：清理运行状态',
      '提交消息：记录本轮开始时间',
      '权限边界：仅观测，不发送邮件',
      '任务完成：发送完成提醒',
    ]);
    const box = within(consentBox()!);
    expect(box.getByText('将执行的完整命令：').nextElementSibling!.textContent).toBe(COMMAND);
    const technical = Array.from(consentBox()!.querySelectorAll('.cx-fold-body p')).map((p) => p.textContent);
    expect(technical.slice(0, 2)).toEqual([
      'Codex：C:\\Users\\ada\\AppData\\Local\\OpenAI\\Codex\\bin\\a\\codex.exe',
      `授权保存位置：${HOME}\\config.toml`,
    ]);
    expect(technical).toHaveLength(7);
    expect((box.getByRole('button', { name: '同意并连接' }) as HTMLButtonElement).disabled).toBe(false);
    expect(button(CHECK).disabled).toBe(false);
    expect([done('01'), done('02'), done('03')]).toEqual([true, false, false]);
    expect(info()).toBe(DETAILS.needs_review);
  });

  it('asks without a runtime when none is known', async () => {
    const f = await openWizard(snap({ state: 'needs_review', detail: DETAILS.needs_review, can_open: true, hooks: fiveHooks('untrusted') }));
    expect(f.argsOf('PrepareCodexConsent')).toEqual([[]]);
    expect(f.count('PrepareCodexRuntimeConsent')).toBe(0);
    expect(tabs()).toEqual([]);
    expect(hookLines()).toHaveLength(5);
  });

  it('cancels a consent that arrives after the wizard closed', async () => {
    const answer = deferred<CodexConsent>();
    const f = await openWizard(oneToReview(), { PrepareCodexRuntimeConsent: () => answer.promise });
    fireEvent.click(button('关闭对话框'));
    await settle();
    expect(dialog()).toBeNull();
    expect(f.count('CancelCodexConsent')).toBe(0);
    answer.resolve(consent('tok-late'));
    await settle();
    expect(f.argsOf('CancelCodexConsent')).toEqual([['tok-late']]);
  });

  it('cancels the consent it shows when closed', async () => {
    const f = await openWizard(oneToReview());
    fireEvent.click(button('关闭对话框'));
    await settle();
    expect(f.argsOf('CancelCodexConsent')).toEqual([['tok-a-1']]);
  });

  it('offers to review again after a failed preparation', async () => {
    let fail = true;
    const f = await openWizard(oneToReview(), {
      PrepareCodexRuntimeConsent: () => {
        if (fail) throw new Error('Quillmark 回调缺失或重复，请先修复配置再确认。');
        return consent('tok-2');
      },
    });
    expect(alert()).toBe('Quillmark 回调缺失或重复，请先修复配置再确认。');
    expect(consentBox()).toBeNull();
    expect(inDialog().queryByText(READING)).toBeNull();
    fail = false;
    fireEvent.click(button(REVIEW_AGAIN));
    await settle();
    expect(f.count('PrepareCodexRuntimeConsent')).toBe(2);
    expect(consentBox()!.dataset.consent).toBe('tok-2');
  });

  it('lets a consent expire after five minutes and asks to review again', async () => {
    const f = await openWizard(oneToReview());
    await advance(5 * 60 * 1000 - 1000);
    expect(consentBox()).not.toBeNull();
    expect(f.count('CancelCodexConsent')).toBe(0);
    await advance(1000);
    expect(consentBox()).toBeNull();
    expect(f.argsOf('CancelCodexConsent')).toEqual([['tok-a-1']]);
    expect(alert()).toBe(CONSENT_EXPIRED);
    fireEvent.click(button(REVIEW_AGAIN));
    await settle();
    expect(consentBox()!.dataset.consent).toBe('tok-a-2');
  });

  it.each([
    // hook members, the hook's line, its technical paragraph
    ['a known event, all matchers, sync', { eventName: 'stop' }, '任务完成：发送完成提醒', `stop · 同步 · 10 秒 · matcher：全部来源：${HOME}\\hooks.json定义：sha256:stop`],
    ['an unknown event by its name, async with a matcher', { eventName: 'preToolUse', async: true, matcher: 'Bash', timeoutSec: 30 }, 'preToolUse', `preToolUse · 异步 · 30 秒 · matcher：Bash来源：${HOME}\\hooks.json定义：sha256:stop`],
  ])('describes %s', async (_, over, line, paragraph) => {
    await openWizard(oneToReview(), { PrepareCodexRuntimeConsent: () => consent('tok', [hook('stop', over)]) });
    expect(hookLines()).toEqual([line]);
    expect(consentBox()!.querySelector('.cx-hook-detail')!.textContent).toBe(paragraph);
  });
});

describe('the consent box', () => {
  it('connects on a confirmation that comes back ready', async () => {
    const f = await openWizard(oneToReview(), {
      ConfirmCodexConsent: () => ({ state: 'ready', detail: '授权已确认。请新开一个 Codex 会话并发送消息，验证真实连接。', can_open: true, hooks: fiveHooks('trusted') }),
    });
    const snapshots = f.count('Snapshot');
    fireEvent.click(button('同意并连接'));
    await settle();
    expect(f.argsOf('ConfirmCodexConsent')).toEqual([['tok-a-1']]);
    expect(f.count('Snapshot')).toBe(snapshots + 1);
    expect(dialog()).toBeNull();
    expect(status()).toBe(CODEX_CONNECTED);
    expect((screen.getByRole('button', { name: '刷新状态' }) as HTMLButtonElement).disabled).toBe(false);
  });

  it('shows a rejected confirmation, drops the used consent and still refreshes', async () => {
    const f = await openWizard(oneToReview(), {
      ConfirmCodexConsent: () => {
        throw new Error('配置或回调已变化，请重新查看授权内容并确认。');
      },
    });
    const snapshots = f.count('Snapshot');
    fireEvent.click(button('同意并连接'));
    await settle();
    expect(alert()).toBe('配置或回调已变化，请重新查看授权内容并确认。');
    expect(f.count('Snapshot')).toBe(snapshots + 1);
    expect(consentBox()).toBeNull();
    expect(button(REVIEW_AGAIN)).toBeTruthy();
    expect(feedback()).toBeNull();
    // The instance consumed it; the wizard has nothing left to cancel.
    fireEvent.click(button('关闭对话框'));
    await settle();
    expect(f.argsOf('CancelCodexConsent').filter(([t]) => t !== 'tok-a-1')).toEqual([]);
  });

  it('keeps the wizard open with the new status when the confirmation is not ready yet', async () => {
    await openWizard(oneToReview(), {
      ConfirmCodexConsent: () => ({ state: 'needs_review', detail: '仍需确认。', hooks: fiveHooks('untrusted') }),
    });
    fireEvent.click(button('同意并连接'));
    await settle();
    expect(dialog()).not.toBeNull();
    expect(feedback()).toBe(CONSENT_SAVED);
  });

  it('declines without saving anything', async () => {
    const f = await openWizard(oneToReview());
    fireEvent.click(button('暂不授权'));
    await settle();
    expect(f.argsOf('CancelCodexConsent')).toEqual([['tok-a-1']]);
    expect(feedback()).toBe(CONSENT_DECLINED);
    expect(consentBox()).toBeNull();
    expect(button(REVIEW_AGAIN)).toBeTruthy();
    // Reviewing again clears the line and prepares a new consent.
    fireEvent.click(button(REVIEW_AGAIN));
    await settle();
    expect(feedback()).toBeNull();
    expect(consentBox()!.dataset.consent).toBe('tok-a-2');
  });

  it('holds the whole window while an action runs', async () => {
    const answer = deferred<CodexStatus>();
    const f = await openWizard(snap(aggregate([runtime(A, 'desktop', 'needs_review'), runtime(B, 'cli', 'ready')])), {
      ConfirmCodexConsent: () => answer.promise,
    });
    fireEvent.click(button('同意并连接'));
    await settle();
    const polls = f.count('CodexConnection');
    await advance(5000);
    expect(f.count('CodexConnection')).toBe(polls);
    expect(button('同意并连接').disabled).toBe(true);
    expect(button('暂不授权').disabled).toBe(true);
    expect(button(CHECK).disabled).toBe(true);
    expect(tabs().map((t) => t.disabled)).toEqual([true, true]);
    expect((screen.getByRole('button', { name: '刷新状态' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(button('关闭对话框'));
    await settle();
    expect(dialog()).not.toBeNull();

    answer.reject(new Error('Codex 授权操作超时或已取消。结果未确认，请重新检查后再试。'));
    await settle();
    expect((screen.getByRole('button', { name: '刷新状态' }) as HTMLButtonElement).disabled).toBe(false);
    expect(tabs().map((t) => t.disabled)).toEqual([false, false]);
  });

  it('does not let a consent expire while it is being confirmed', async () => {
    const answer = deferred<CodexStatus>();
    const f = await openWizard(oneToReview(), { ConfirmCodexConsent: () => answer.promise });
    await advance(4 * 60 * 1000);
    fireEvent.click(button('同意并连接'));
    await settle();
    await advance(60 * 1000);
    expect(alert()).toBe('');
    expect(f.count('CancelCodexConsent')).toBe(0);
    answer.resolve({ state: 'ready', detail: '', hooks: fiveHooks('trusted') });
    await settle();
    expect(status()).toBe(CODEX_CONNECTED);
  });
});

describe('steps follow the shown connection', () => {
  const ready = (id: string, edition: string, over: Partial<CodexRuntimeStatus> = {}) => runtime(id, edition, 'ready', over);
  // snapshot; steps 01 to 03 done; step titles; step 01 button; information line
  const cases: [string, Snapshot, boolean[], string[], string | null, string | null][] = [
    ['Codex not enabled', snap(aggregate([runtime(A, 'desktop', 'not_configured')]), { enabled: false }), [false, false, false], ['自动准备连接', '确认允许 Quillmark 接收事件', '验证真实连接'], '自动配置', null],
    ['hooks to repair', snap(aggregate([runtime(A, 'desktop', 'needs_setup')])), [false, false, false], ['自动准备连接', '确认允许 Quillmark 接收事件', '验证真实连接'], '修复配置', DETAILS.needs_setup],
    ['hooks awaiting trust', oneToReview(), [true, false, false], ['回调配置已保存', '确认允许 Quillmark 接收事件', '验证真实连接'], null, DETAILS.needs_review],
    ['trusted, no event yet', snap(aggregate([ready(A, 'desktop')])), [true, true, false], ['回调配置已保存', 'Codex 授权已确认', '验证真实连接'], null, DETAILS.ready],
    ['trusted and heard from', snap(aggregate([ready(A, 'desktop', { last_seen: SEEN })])), [true, true, true], ['回调配置已保存', 'Codex 授权已确认', '已收到 Codex 事件'], null, '所选版本连接验证通过。'],
    ['the only ready runtime, an event without origin', snap(aggregate([ready(A, 'desktop'), runtime(B, 'cli', 'needs_review')]), { seen: true }), [true, true, true], ['回调配置已保存', 'Codex 授权已确认', '已收到 Codex 事件'], null, '所选版本连接验证通过。'],
    ['two ready runtimes, an event without origin', snap(aggregate([ready(A, 'desktop'), ready(B, 'cli')]), { seen: true }), [true, true, false], ['回调配置已保存', 'Codex 授权已确认', '验证真实连接'], null, DETAILS.ready],
    ['no runtimes listed, ready and heard from', snap({ state: 'ready', detail: DETAILS.ready, hooks: fiveHooks('trusted') }, { seen: true }), [true, true, true], ['回调配置已保存', 'Codex 授权已确认', '已收到 Codex 事件'], null, '所选版本连接验证通过。'],
    ['the selected runtime is gone', snap(aggregate([runtime(B, 'cli', 'needs_review')])), [false, false, false], ['自动准备连接', '确认允许 Quillmark 接收事件', '验证真实连接'], '修复配置', RUNTIME_CHANGED],
    ['no detail to show', snap(aggregate([runtime(A, 'desktop', 'unknown', {}, { detail: '' })])), [true, false, false], ['回调配置已保存', '确认允许 Quillmark 接收事件', '验证真实连接'], null, '正在检查所选版本的授权状态…'],
  ];

  it.each(cases)('%s', async (_, next, steps, titles, fix, line) => {
    const f = await openWizard(oneToReview());
    f.state.snapshot = next;
    await advance(15000);
    expect([done('01'), done('02'), done('03')]).toEqual(steps);
    expect([title('01'), title('02'), title('03')]).toEqual(titles);
    const stepOne = within(step('01')).queryByRole('button');
    expect(stepOne?.textContent ?? null).toBe(fix);
    expect(info()).toBe(line);
    const enabled = next.settings.enabled?.codex === true;
    expect(queryButton(CHECK) !== null).toBe(enabled);
    // Consent and manual review belong to an enabled Codex that is not yet trusted.
    expect(step('02').querySelector('.cx-manual') !== null).toBe(enabled && !steps[1]);
  });
});

describe('runtime tabs', () => {
  it('names each runtime, cancels the shown consent on a switch and prepares one where needed', async () => {
    const f = await openWizard(
      snap(aggregate([runtime(A, 'desktop', 'needs_review'), runtime(B, 'cli', 'needs_review'), runtime(C, 'cli', 'ready', { last_seen: SEEN })], C)),
    );
    expect(inDialog().getByRole('tablist', { name: 'Codex 版本' })).toBeTruthy();
    expect(tabs().map((t) => t.textContent)).toEqual(['桌面版等待授权', 'CLI等待授权', 'CLI已连通']);
    expect(tabs().map((t) => t.getAttribute('aria-selected'))).toEqual(['true', 'false', 'false']);
    expect(consentBox()!.dataset.consent).toBe('tok-a-1');

    fireEvent.click(tabs()[1]!);
    await settle();
    expect(f.argsOf('CancelCodexConsent')).toEqual([['tok-a-1']]);
    expect(f.argsOf('PrepareCodexRuntimeConsent')).toEqual([[A], [B]]);
    expect(consentBox()!.dataset.consent).toBe('tok-b-2');
    expect(tabs().map((t) => t.getAttribute('aria-selected'))).toEqual(['false', 'true', 'false']);
    expect(inDialog().getByRole('tabpanel', { name: 'CLI等待授权' })).toBeTruthy();

    // A runtime that is already trusted needs no consent.
    fireEvent.click(tabs()[2]!);
    await settle();
    expect(f.argsOf('CancelCodexConsent')).toEqual([['tok-a-1'], ['tok-b-2']]);
    expect(f.count('PrepareCodexRuntimeConsent')).toBe(2);
    expect([done('01'), done('02'), done('03')]).toEqual([true, true, true]);
    expect(inDialog().queryByText(READING)).toBeNull();

    // Arrow keys move along the tabs.
    fireEvent.keyDown(tabs()[2]!, { key: 'ArrowLeft' });
    await settle();
    expect(document.activeElement).toBe(tabs()[1]);
    expect(f.argsOf('PrepareCodexRuntimeConsent')).toEqual([[A], [B], [B]]);
  });

  it('opens again on the runtime it is given', async () => {
    const f = instance(snap(aggregate([runtime(A, 'desktop', 'ready'), runtime(B, 'cli', 'needs_review')])));
    await openFromCard();
    expect(tabs().find((t) => t.getAttribute('aria-selected') === 'true')!.dataset.runtime).toBe(B);
    expect(f.argsOf('PrepareCodexRuntimeConsent')).toEqual([[B]]);
    fireEvent.click(button('暂不授权'));
    await settle();
    fireEvent.click(button('关闭对话框'));
    await settle();

    f.state.snapshot = snap(aggregate([runtime(A, 'desktop', 'needs_review'), runtime(B, 'cli', 'ready')]));
    await advance(15000);
    const card = within(document.querySelector<HTMLElement>('[data-agent="codex"]')!);
    fireEvent.click(card.getByRole('button', { name: '确认授权' }));
    await settle();
    expect(tabs().find((t) => t.getAttribute('aria-selected') === 'true')!.dataset.runtime).toBe(A);
    expect(f.argsOf('PrepareCodexRuntimeConsent')).toEqual([[B], [A]]);
    expect(feedback()).toBeNull();
    expect(consentBox()!.dataset.consent).toBe('tok-a-2');
  });
});

describe('connection details', () => {
  it.each([
    ['trusted', true, 'sessionStart · 启用 · 已信任'],
    ['managed', true, 'sessionStart · 启用 · 组织已管理'],
    ['untrusted', true, 'sessionStart · 启用 · 待信任'],
    ['modified', false, 'sessionStart · 停用 · 已变化，需重新审核'],
    ['blocked', true, 'sessionStart · 启用 · 未知状态'],
  ])('describes trust "%s"', async (trustStatus, enabled, line) => {
    await openWizard(snap(aggregate([runtime(A, 'desktop', 'needs_review', {}, { hooks: [hook('sessionStart', { trustStatus, enabled })] })])));
    const lines = Array.from(screen.getByRole('dialog').querySelectorAll('.cx-details p')).map((p) => p.textContent);
    expect(lines).toEqual([
      '检测到的 Codex：C:\\Users\\ada\\AppData\\Local\\OpenAI\\Codex\\bin\\a\\codex.exe',
      `配置目录：${HOME}`,
      `待审核命令：${COMMAND}`,
      line,
    ]);
  });

  it('says what is still missing', async () => {
    const f = await openWizard(oneToReview());
    f.state.snapshot = snap({ state: 'not_found', detail: '未找到 Codex 程序，安装后会自动重新检测。', hooks: [] });
    await advance(15000);
    const lines = Array.from(screen.getByRole('dialog').querySelectorAll('.cx-details p')).map((p) => p.textContent);
    expect(lines).toEqual(['检测到的 Codex：尚未找到', '待审核命令：配置完成后显示']);
  });
});

describe('manual review', () => {
  const noRuntime = snap({ state: 'needs_review', detail: DETAILS.needs_review, can_open: true, hooks: fiveHooks('untrusted') });
  it.each([
    // snapshot, buttons offered, button pressed, call made, feedback
    ['opens the selected runtime', oneToReview(), ['打开 Codex 授权窗口', '复制审核指令'], '打开 Codex 授权窗口', ['OpenCodexRuntimeReview', [A]], REVIEW_OPENED],
    ['opens the status runtime without one', noRuntime, ['打开 Codex 授权窗口', '复制审核指令'], '打开 Codex 授权窗口', ['OpenCodexReview', []], REVIEW_OPENED],
    ['copies when the window cannot be opened', snap(aggregate([runtime(A, 'desktop', 'needs_review', {}, { can_open: false })])), ['复制审核指令'], '复制审核指令', ['CopyCodexReviewCommand', []], REVIEW_COPIED],
  ] as const)('%s', async (_, initial, offered, press, [op, args], line) => {
    const f = await openWizard(initial, { OpenCodexRuntimeReview: () => null, OpenCodexReview: () => null, CopyCodexReviewCommand: () => null });
    const manual = within(step('02').querySelector<HTMLElement>('.cx-manual')!);
    expect(manual.getByText('无法在此授权？使用手工审核')).toBeTruthy();
    expect(manual.getByText('/hooks').tagName).toBe('CODE');
    expect(manual.getAllByRole('button').map((b) => b.textContent)).toEqual(offered);
    fireEvent.click(manual.getByRole('button', { name: press }));
    await settle();
    expect(f.argsOf(op)).toEqual([args]);
    expect(feedback()).toBe(line);
  });

  it('shows why the window did not open', async () => {
    const text = '未能打开 Codex 窗口。审核指令已复制，请在终端启动 Codex 后粘贴。';
    await openWizard(oneToReview(), {
      OpenCodexRuntimeReview: () => {
        throw new Error(text);
      },
    });
    fireEvent.click(button('打开 Codex 授权窗口'));
    await settle();
    expect(alert()).toBe(text);
    expect(feedback()).toBeNull();
    expect(dialog()).not.toBeNull();
  });
});

describe('configuring', () => {
  it('repairs the selected runtime, refreshes, checks and prepares anew', async () => {
    const f = await openWizard(snap(aggregate([runtime(A, 'desktop', 'needs_setup')])), {
      RepairCodexRuntime: () => null,
      CheckCodexConnection: () => aggregate([runtime(A, 'desktop', 'needs_review')]),
    });
    expect(f.count('PrepareCodexRuntimeConsent')).toBe(1);
    const from = f.calls.length;
    fireEvent.click(button('修复配置'));
    await settle();
    const ops = f.calls.slice(from).map(([op]) => op).filter((op) => op !== 'Account' && op !== 'History');
    expect(ops).toEqual(['RepairCodexRuntime', 'Snapshot', 'CheckCodexConnection', 'Snapshot', 'CancelCodexConsent', 'PrepareCodexRuntimeConsent']);
    expect(f.argsOf('RepairCodexRuntime')).toEqual([[A]]);
    await settle();
    // The check's answer stands until the next snapshot.
    expect(done('01')).toBe(true);
    expect(consentBox()!.dataset.consent).toBe('tok-a-2');
  });

  it('enables Codex when no runtime is selected', async () => {
    const f = await openWizard(snap({ state: 'needs_review', detail: DETAILS.needs_review, hooks: [] }), {
      EnableAgent: () => null,
      CheckCodexConnection: () => ({ state: 'needs_review', detail: DETAILS.needs_review, hooks: [] }),
    });
    f.state.snapshot = snap({ state: 'not_configured', detail: '', hooks: [] }, { enabled: false });
    await advance(15000);
    f.state.snapshot = snap({ state: 'needs_review', detail: DETAILS.needs_review, hooks: [] });
    fireEvent.click(button('自动配置'));
    await settle();
    expect(f.argsOf('EnableAgent')).toEqual([['codex', true]]);
    expect(f.count('CheckCodexConnection')).toBe(1);
    expect(done('01')).toBe(true);
  });

  it('refreshes but does not check after a failed repair', async () => {
    const f = await openWizard(snap(aggregate([runtime(A, 'desktop', 'needs_setup')])), {
      RepairCodexRuntime: () => {
        throw new Error('该 Codex 版本已变化或不再存在，请等待重新检测。');
      },
      CheckCodexConnection: () => null,
    });
    const snapshots = f.count('Snapshot');
    fireEvent.click(button('修复配置'));
    await settle();
    expect(alert()).toBe('该 Codex 版本已变化或不再存在，请等待重新检测。');
    expect(f.count('Snapshot')).toBe(snapshots + 1);
    expect(f.count('CheckCodexConnection')).toBe(0);
  });
});

describe('keeping the status fresh', () => {
  it('takes each poll answer as the connection', async () => {
    const f = await openWizard(oneToReview());
    f.state.snapshot = { ...f.state.snapshot };
    const polled = aggregate([runtime(A, 'desktop', 'ready', { last_seen: SEEN })]);
    f.state.snapshot.codex_connection = polled;
    await advance(5000);
    expect(f.count('CodexConnection')).toBe(1);
    expect([done('01'), done('02'), done('03')]).toEqual([true, true, true]);
    // The consent it no longer needs is cancelled.
    expect(f.argsOf('CancelCodexConsent')).toEqual([['tok-a-1']]);
  });

  it('drops a poll answer that started before a check', async () => {
    const poll = deferred<CodexStatus>();
    const f = await openWizard(oneToReview(), {
      CodexConnection: () => poll.promise,
      CheckCodexConnection: () => aggregate([runtime(A, 'desktop', 'needs_setup', {}, { detail: '检查结果。' })]),
    });
    await advance(5000);
    expect(f.count('CodexConnection')).toBe(1);
    fireEvent.click(button(CHECK));
    await settle();
    poll.resolve(aggregate([runtime(A, 'desktop', 'ready')]));
    await settle();
    expect(info()).toBe('检查结果。');
    expect(done('02')).toBe(false);
  });

  it('shows a failing poll once until it changes or recovers', async () => {
    let answer: () => unknown = () => {
      throw new Error('暂时无法检查 Codex 授权状态。');
    };
    await openWizard(oneToReview(), { CodexConnection: () => answer() });
    await advance(5000);
    expect(alert()).toBe('暂时无法检查 Codex 授权状态。');
    fireEvent.click(screen.getByRole('button', { name: '关闭提示' }));
    await advance(5000);
    expect(alert()).toBe('');
    answer = () => aggregate([runtime(A, 'desktop', 'needs_review')]);
    await advance(5000);
    answer = () => {
      throw new Error('暂时无法检查 Codex 授权状态。');
    };
    await advance(5000);
    expect(alert()).toBe('暂时无法检查 Codex 授权状态。');
  });

  it('does not poll while Codex is disabled', async () => {
    const f = await openWizard(oneToReview());
    f.state.snapshot = snap(aggregate([runtime(A, 'desktop', 'not_configured')]), { enabled: false });
    await advance(15000);
    const polls = f.count('CodexConnection');
    await advance(20000);
    expect(f.count('CodexConnection')).toBe(polls);
  });
});

describe('in English', () => {
  it('translates the texts with entries and leaves the others Chinese', async () => {
    installTranslator('en');
    await openWizard(snap(aggregate([runtime(A, 'desktop', 'needs_review'), runtime(B, 'cli', 'ready')])));
    const d = inDialog();
    expect(screen.getByRole('dialog').getAttribute('aria-label')).toBe('Connect Codex');
    expect(d.getByRole('heading', { name: 'Connect Codex' })).toBeTruthy();
    expect(d.getByRole('tablist', { name: 'Codex editions' })).toBeTruthy();
    expect(tabs().map((t) => t.textContent)).toEqual(['DesktopAwaiting authorization', 'CLIWaiting for first event']);
    expect(title('02')).toBe('Allow Quillmark to receive events');
    expect(hookLines()[4]).toBe('Task completed: send completion alert');
    expect(step('02').querySelector('.cx-manual p')!.textContent).toBe(
      '不兼容、停用或受管理限制时，可到官方 Codex 界面检查。打开窗口会把 /hooks Copy it to the clipboard, then paste and submit it in Codex.',
    );
    expect(consentBox()!.querySelector('.cx-hook-detail')!.textContent).toContain(' · Sync · 10 秒 · matcher：All来源：');
    expect(d.getByRole('button', { name: 'Allow and connect' })).toBeTruthy();
    expect(d.getByRole('button', { name: 'Check authorization and connection again' })).toBeTruthy();
    fireEvent.click(d.getByRole('button', { name: 'Not now' }));
    await settle();
    expect(feedback()).toBe(CONSENT_DECLINED);
  });
});
