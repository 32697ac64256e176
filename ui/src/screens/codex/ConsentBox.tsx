import { LoaderCircle, ShieldCheck } from 'lucide-preact';
import type { CodexConsent } from '../../types';
import { eventText } from './model';

interface ConsentBoxProps {
  consent: CodexConsent;
  // Which wizard action runs, empty when none.
  action: string;
  preparing: boolean;
  onAllow(): void;
  onDecline(): void;
}

// Exactly what the user is asked to trust: the hooks, the command they run, and where
// Codex will keep the decision.
export function ConsentBox({ consent, action, preparing, onAllow, onDecline }: ConsentBoxProps) {
  const hooks = Array.isArray(consent.hooks) ? consent.hooks : [];
  const running = action !== '';
  return (
    <div class="cx-consent" data-consent={consent.token}>
      <ul class="cx-hook-lines">
        {hooks.map((hook, i) => (
          <li key={i}>
            <ShieldCheck size={14} aria-hidden="true" />
            <span>{eventText(hook.eventName)}</span>
          </li>
        ))}
      </ul>
      <p class="cx-label">将执行的完整命令：</p>
      <code class="cx-command">{consent.command}</code>
      <p class="cx-note">通知内容按你当前的隐私和邮件设置处理。取消不会保存信任；此确认内容五分钟内有效。</p>
      <details class="cx-fold">
        <summary>查看本次授权的技术详情</summary>
        <div class="cx-fold-body">
          <p>
            {'Codex：'}
            <code>{consent.cli}</code>
          </p>
          <p>
            {'授权保存位置：'}
            <code>{consent.config_path}</code>
          </p>
          {hooks.map((hook, i) => (
            <p key={i} class="cx-hook-detail">
              <code>{hook.eventName}</code>
              {' · '}
              {hook.async ? '异步' : '同步'}
              {' · '}
              {hook.timeoutSec ?? 0}
              {' 秒 · matcher：'}
              {hook.matcher ? <code>{hook.matcher}</code> : '全部'}
              <br />
              {'来源：'}
              <code>{hook.sourcePath}</code>
              <br />
              {'定义：'}
              <code>{hook.currentHash}</code>
            </p>
          ))}
        </div>
      </details>
      <div class="cx-buttons">
        <button type="button" class="button primary" disabled={running || preparing} onClick={onAllow}>
          {action === 'consent' ? (
            <LoaderCircle size={15} aria-hidden="true" class="spin" />
          ) : (
            <ShieldCheck size={15} aria-hidden="true" />
          )}
          <span>同意并连接</span>
        </button>
        <button type="button" class="button secondary" disabled={running} onClick={onDecline}>
          暂不授权
        </button>
      </div>
    </div>
  );
}
