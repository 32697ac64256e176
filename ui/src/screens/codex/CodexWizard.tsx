import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { AppWindow, Check, Copy, Info, LoaderCircle, RefreshCw, ShieldCheck, Terminal } from 'lucide-preact';
import { Dialog } from '../../controls/Dialog';
import { useFrame } from '../../frame/context';
import { call } from '../../transport';
import { errorText } from '../../errors';
import type { CodexConsent, CodexStatus } from '../../types';
import { runtimeLabel } from '../overview/codex';
import { ConsentBox } from './ConsentBox';
import {
  BUSY,
  CODEX_CONNECTED,
  CONSENT_DECLINED,
  CONSENT_EXPIRED,
  CONSENT_SAVED,
  POLL_MS,
  REVIEW_COPIED,
  REVIEW_OPENED,
  initialRuntime,
  runtimesOf,
  trustText,
  wizardView,
} from './model';
import './codex.css';

const NO_STATUS: CodexStatus = { state: '' };

// The instance drops a pending consent only for its own token, so a stray cancel is harmless.
const cancelConsent = (token: string) => void call('CancelCodexConsent', token).catch(() => {});

function Step({ number, done, title, text, children }: {
  number: string;
  done: boolean;
  title: string;
  text: string;
  children?: ComponentChildren;
}) {
  return (
    <li class={done ? 'cx-step done' : 'cx-step'} data-step={number}>
      <span class="cx-badge" data-done={done ? 'true' : 'false'}>
        {done ? <Check size={15} strokeWidth={3} aria-hidden="true" /> : number}
      </span>
      <div class="cx-step-body">
        <h3>{title}</h3>
        <p class="cx-step-text">{text}</p>
        {children}
      </div>
    </li>
  );
}

interface WizardProps {
  // The runtime to start on, empty for none.
  runtime: string;
  active: boolean;
  onClose(): void;
}

// Connecting Codex, one installation at a time: write the hooks, let Codex trust them,
// then wait for a real event. Consents it prepared but did not use are cancelled.
export function CodexWizard({ runtime, active, onClose }: WizardProps) {
  const frame = useFrame();
  const { snapshot } = frame;
  const [connection, setConnection] = useState<CodexStatus>(() => snapshot.codex_connection ?? NO_STATUS);
  const [selected, setSelected] = useState(() => initialRuntime(runtime, snapshot.codex_connection ?? NO_STATUS));
  const [consent, setConsent] = useState<CodexConsent | null>(null);
  const [preparing, setPreparing] = useState(false);
  const [reviews, setReviews] = useState(0);
  const [action, setAction] = useState('');
  const [feedback, setFeedback] = useState('');

  const open = useRef(true);
  const running = useRef('');
  // Raised by every action and tab change, so a poll answer from before is dropped.
  const generation = useRef(0);
  // The consent this wizard still considers pending on the instance.
  const liveToken = useRef<string | null>(null);
  const polling = useRef(false);
  const lastPollError = useRef('');
  const frameRef = useRef(frame);
  frameRef.current = frame;

  // The wizard follows every new snapshot, except those stored while one of its actions ran:
  // the action keeps its own answer. A snapshot may be drawn only after the action ended, so
  // the first drawing after an action takes whatever arrived as the action's own.
  const followed = useRef(snapshot);
  const absorbing = useRef(false);
  if (followed.current !== snapshot) {
    followed.current = snapshot;
    if (!running.current && !absorbing.current) setConnection(snapshot.codex_connection ?? NO_STATUS);
  }
  if (!running.current) absorbing.current = false;

  const view = wizardView(snapshot, connection, selected);
  const { enabled, authorised, needsFixing, verified, shown, selectedStatus } = view;
  const runtimes = runtimesOf(connection);
  const busy = action !== '';

  useEffect(() => {
    open.current = true;
    return () => {
      open.current = false;
    };
  }, []);

  // Prepare the consent for the selected runtime whenever it still needs one.
  useEffect(() => {
    if (!enabled || authorised) return;
    let superseded = false;
    let token = '';
    setConsent(null);
    setPreparing(true);
    const request = selected
      ? call<CodexConsent>('PrepareCodexRuntimeConsent', selected)
      : call<CodexConsent>('PrepareCodexConsent');
    request
      .then(
        (answer) => {
          token = answer?.token ?? '';
          if (superseded || !open.current) {
            if (token) cancelConsent(token);
            return;
          }
          liveToken.current = token || null;
          setConsent(answer);
        },
        (e) => {
          if (!superseded && open.current) frameRef.current.notify(errorText(e), true);
        },
      )
      .finally(() => {
        if (!superseded && open.current) setPreparing(false);
      });
    return () => {
      superseded = true;
      setPreparing(false);
      if (token) {
        cancelConsent(token);
        if (liveToken.current === token) liveToken.current = null;
      }
    };
  }, [enabled, authorised, reviews, selected]);

  // A consent lives five minutes on the instance; past that, confirming it can only fail.
  useEffect(() => {
    if (!consent) return;
    const expires = Date.parse(consent.expires_at ?? '');
    if (Number.isNaN(expires)) return;
    const timer = setTimeout(() => {
      if (liveToken.current !== consent.token) return;
      cancelConsent(consent.token);
      liveToken.current = null;
      setConsent(null);
      frameRef.current.notify(CONSENT_EXPIRED, true);
    }, Math.max(0, expires - Date.now()));
    return () => clearTimeout(timer);
  }, [consent]);

  useEffect(() => {
    if (!enabled) return;
    const timer = setInterval(() => {
      if (polling.current || running.current) return;
      polling.current = true;
      const started = generation.current;
      call<CodexStatus>('CodexConnection')
        .then(
          (status) => {
            if (!open.current || started !== generation.current || running.current) return;
            setConnection(status ?? NO_STATUS);
            lastPollError.current = '';
          },
          (e) => {
            if (!open.current) return;
            const text = errorText(e);
            if (text === lastPollError.current) return;
            lastPollError.current = text;
            frameRef.current.notify(text, true);
          },
        )
        .finally(() => {
          polling.current = false;
        });
    }, POLL_MS);
    return () => clearInterval(timer);
  }, [enabled]);

  // One wizard action at a time. It may hand back what to do once busy is clear again.
  const run = async (name: string, operation: () => Promise<(() => void) | void>) => {
    if (running.current || frameRef.current.busy) return;
    running.current = name;
    generation.current += 1;
    frameRef.current.setBusy(BUSY);
    setAction(name);
    setFeedback('');
    let after: (() => void) | void = undefined;
    try {
      after = await operation();
    } catch (e) {
      if (open.current) frameRef.current.notify(errorText(e), true);
    } finally {
      absorbing.current = true;
      running.current = '';
      frameRef.current.setBusy('');
      if (open.current) setAction('');
    }
    after?.();
  };

  const check = async () => {
    setConsent(null);
    liveToken.current = null;
    setConnection((await call<CodexStatus>('CheckCodexConnection')) ?? NO_STATUS);
    await frameRef.current.refresh();
    setReviews((n) => n + 1);
  };

  const configure = async () => {
    let failure: unknown = null;
    try {
      if (selected) await call('RepairCodexRuntime', selected);
      else await call('EnableAgent', 'codex', true);
    } catch (e) {
      failure = e ?? new Error();
    }
    await frameRef.current.refresh();
    if (failure) throw failure;
    await check();
  };

  const allow = async () => {
    const token = consent?.token ?? '';
    liveToken.current = null;
    let answer: CodexStatus | null = null;
    try {
      answer = (await call<CodexStatus>('ConfirmCodexConsent', token)) ?? NO_STATUS;
      setConnection(answer);
      setFeedback(CONSENT_SAVED);
    } finally {
      // Confirming consumes the consent on the instance, whatever the outcome.
      setConsent(null);
      await frameRef.current.refresh();
    }
    if (answer?.state !== 'ready') return;
    return () => {
      frameRef.current.closeDialog();
      frameRef.current.notify(CODEX_CONNECTED);
    };
  };

  const decline = async () => {
    await call('CancelCodexConsent', consent?.token ?? '');
    liveToken.current = null;
    setConsent(null);
    setFeedback(CONSENT_DECLINED);
  };

  const openReview = async () => {
    if (selected) await call('OpenCodexRuntimeReview', selected);
    else await call('OpenCodexReview');
    setFeedback(REVIEW_OPENED);
  };

  const copyReview = async () => {
    await call('CopyCodexReviewCommand');
    setFeedback(REVIEW_COPIED);
  };

  const choose = (id: string) => {
    if (running.current || id === selected) return;
    generation.current += 1;
    setSelected(id);
    setConsent(null);
    setFeedback('');
  };

  const onTabKey = (e: KeyboardEvent) => {
    const keys = ['ArrowLeft', 'ArrowRight', 'Home', 'End'];
    if (!keys.includes(e.key) || runtimes.length === 0) return;
    e.preventDefault();
    const at = Math.max(0, runtimes.findIndex((r) => r.id === selected));
    const last = runtimes.length - 1;
    const to = { ArrowLeft: Math.max(0, at - 1), ArrowRight: Math.min(last, at + 1), Home: 0, End: last }[e.key]!;
    const id = runtimes[to]!.id;
    choose(id);
    const list = e.currentTarget as HTMLElement;
    Array.from(list.querySelectorAll<HTMLElement>('[role="tab"]'))
      .find((tab) => tab.dataset.runtime === id)
      ?.focus();
  };

  const hooks = Array.isArray(shown.hooks) ? shown.hooks : [];
  const configured = enabled && !needsFixing;
  const selectedIndex = runtimes.findIndex((r) => r.id === selected);
  // A button's icon, or a loader while its own action runs.
  const icon = (name: string, Icon: typeof Check) =>
    action === name ? <LoaderCircle size={15} aria-hidden="true" class="spin" /> : <Icon size={15} aria-hidden="true" />;

  return (
    <Dialog label="连接 Codex" wide active={active} onClose={onClose}>
      <div class="cx-wizard">
        <div class="cx-head">
          <span class="cx-head-icon" aria-hidden="true">
            <ShieldCheck size={20} />
          </span>
          <div>
            <h2 class="dialog-title">连接 Codex</h2>
            <p class="dialog-text">
              Quillmark 分别检查桌面版和 CLI。共用配置时自动复用；独立配置单独接入，不会中断已经连通的版本。
            </p>
          </div>
        </div>

        {runtimes.length > 0 && (
          <div class="cx-tabs" role="tablist" aria-label="Codex 版本" onKeyDown={onTabKey}>
            {runtimes.map((r, i) => {
              const on = r.id === selected;
              const EditionIcon = r.edition === 'cli' ? Terminal : AppWindow;
              return (
                <button
                  key={r.id}
                  type="button"
                  role="tab"
                  id={`cx-tab-${r.id}`}
                  aria-controls="cx-panel"
                  class="cx-tab"
                  data-runtime={r.id}
                  aria-selected={on ? 'true' : 'false'}
                  tabIndex={on || (selectedIndex < 0 && i === 0) ? 0 : -1}
                  disabled={busy}
                  onClick={() => choose(r.id)}
                >
                  <span class="cx-tab-edition">
                    <EditionIcon size={14} aria-hidden="true" />
                    <span>{r.edition === 'cli' ? 'CLI' : '桌面版'}</span>
                  </span>
                  <span class={r.state === 'ready' && r.last_seen ? 'cx-tab-state connected' : 'cx-tab-state'}>{runtimeLabel(r)}</span>
                </button>
              );
            })}
          </div>
        )}

        <div
          class="cx-panel"
          id="cx-panel"
          role={runtimes.length > 0 ? 'tabpanel' : undefined}
          aria-labelledby={selectedIndex >= 0 ? `cx-tab-${selected}` : undefined}
        >
          <ol class="cx-steps">
            <Step
              number="01"
              done={configured}
              title={configured ? '回调配置已保存' : '自动准备连接'}
              text="自动定位程序，备份并合并配置；保留你已有的其他回调。"
            >
              {!configured && (
                <div class="cx-buttons">
                  <button type="button" class="button primary" disabled={busy} onClick={() => void run('configure', configure)}>
                    {icon('configure', Check)}
                    <span>{needsFixing ? '修复配置' : '自动配置'}</span>
                  </button>
                </div>
              )}
            </Step>

            <Step
              number="02"
              done={authorised}
              title={authorised ? 'Codex 授权已确认' : '确认允许 Quillmark 接收事件'}
              text={
                authorised
                  ? '所需回调均已启用并获信任。Quillmark 不会替你批准 Codex 的工具操作。'
                  : '这次授权只允许 Codex 执行下面的 Quillmark 本地通知回调，不会批准 Codex 的工具操作，也不会信任其他程序的回调。'
              }
            >
              {enabled && !authorised && (
                <>
                  {preparing ? (
                    <p class="cx-preparing">
                      <LoaderCircle size={15} aria-hidden="true" class="spin" />
                      <span>正在读取本次授权内容…</span>
                    </p>
                  ) : consent ? (
                    <ConsentBox
                      consent={consent}
                      action={action}
                      preparing={preparing}
                      onAllow={() => void run('consent', allow)}
                      onDecline={() => void run('cancel', decline)}
                    />
                  ) : (
                    <div class="cx-buttons">
                      <button
                        type="button"
                        class="button secondary"
                        disabled={busy}
                        onClick={() => {
                          setFeedback('');
                          setReviews((n) => n + 1);
                        }}
                      >
                        <RefreshCw size={15} aria-hidden="true" />
                        <span>重新查看授权内容</span>
                      </button>
                    </div>
                  )}
                  <details class="cx-fold cx-manual">
                    <summary>无法在此授权？使用手工审核</summary>
                    <div class="cx-fold-body">
                      <p>
                        {'不兼容、停用或受管理限制时，可到官方 Codex 界面检查。打开窗口会把 '}
                        <code>/hooks</code>
                        {' 复制到剪贴板；在 Codex 输入界面粘贴并回车。'}
                      </p>
                      <div class="cx-buttons">
                        {shown.can_open === true && (
                          <button type="button" class="button secondary" disabled={busy} onClick={() => void run('open', openReview)}>
                            {icon('open', Terminal)}
                            <span>打开 Codex 授权窗口</span>
                          </button>
                        )}
                        <button type="button" class="button secondary" disabled={busy} onClick={() => void run('copy', copyReview)}>
                          {icon('copy', Copy)}
                          <span>复制审核指令</span>
                        </button>
                      </div>
                    </div>
                  </details>
                </>
              )}
            </Step>

            <Step
              number="03"
              done={verified}
              title={verified ? '已收到 Codex 事件' : '验证真实连接'}
              text={
                verified
                  ? '本次 Quillmark 运行期间已收到事件。邮件投递可另用“发送测试邮件”检查。'
                  : '授权后重新打开 Codex 会话并发送一条消息，收到真实事件后会显示“已连通”。测试邮件仅检查邮件投递，不验证 Codex 连接。'
              }
            />
          </ol>

          {enabled && (
            <p class={verified ? 'cx-info verified' : 'cx-info'} data-info>
              <Info size={15} aria-hidden="true" />
              <span>{verified ? '所选版本连接验证通过。' : shown.detail || '正在检查所选版本的授权状态…'}</span>
            </p>
          )}

          {feedback && (
            <p class="cx-feedback" aria-live="polite">
              <Check size={15} aria-hidden="true" />
              <span>{feedback}</span>
            </p>
          )}

          {enabled && (
            <button
              type="button"
              class="button secondary cx-check"
              disabled={busy || preparing}
              onClick={() => void run('check', check)}
            >
              <RefreshCw size={15} aria-hidden="true" class={action === 'check' ? 'spin' : undefined} />
              <span>重新检查授权和连接</span>
            </button>
          )}

          <details class="cx-fold cx-details">
            <summary>查看接入详情</summary>
            <div class="cx-fold-body">
              <p>
                {'检测到的 Codex：'}
                {shown.cli ? <code>{shown.cli}</code> : '尚未找到'}
              </p>
              {selectedStatus?.home && (
                <p>
                  {'配置目录：'}
                  <code>{selectedStatus.home}</code>
                </p>
              )}
              <p>
                {'待审核命令：'}
                {shown.command ? <code>{shown.command}</code> : '配置完成后显示'}
              </p>
              {hooks.map((hook, i) => (
                <p key={i} class="cx-hook-state">
                  <code>{hook.eventName}</code>
                  {' · '}
                  {hook.enabled ? '启用' : '停用'}
                  {' · '}
                  {trustText(hook.trustStatus)}
                </p>
              ))}
            </div>
          </details>
        </div>
      </div>
    </Dialog>
  );
}
