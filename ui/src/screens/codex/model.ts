// What the Codex wizard derives from the snapshot and its own copy of the Codex status.
// Codex keeps hooks and their trust per home, so every judgement is about one runtime.
import type { CodexRuntimeStatus, CodexStatus, Snapshot } from '../../types';
import { codexEnabled, hasSeen } from '../overview/codex';

export const RUNTIME_CHANGED = '所选版本已变化，请关闭后重新选择。';
export const CONSENT_EXPIRED = '本次确认已过期，请重新查看授权内容。';
export const CONSENT_SAVED = '授权已保存并核实。请新开 Codex 会话发送消息，完成连接验证。';
export const CONSENT_DECLINED = '已取消，本次没有保存授权。';
export const REVIEW_OPENED = '审核指令已复制，请在所选 Codex 输入界面粘贴并回车。';
export const REVIEW_COPIED = '已复制 /hooks；在 Codex 命令行界面粘贴并回车。';
export const CODEX_CONNECTED = 'Codex 授权已确认，监听已启用。请新开会话验证首次事件。';

export const POLL_MS = 5000;
// While one of the wizard's actions runs, the root's busy carries this name.
export const BUSY = 'codex-setup';

const EVENT_TEXTS: Record<string, string> = {
  sessionStart: '会话开始：识别连接',
  sessionEnd: '会话结束：清理运行状态',
  userPromptSubmit: '提交消息：记录本轮开始时间',
  permissionRequest: '权限边界：仅观测，不发送邮件',
  stop: '任务完成：发送完成提醒',
};

const TRUST_TEXTS: Record<string, string> = {
  trusted: '已信任',
  managed: '组织已管理',
  untrusted: '待信任',
  modified: '已变化，需重新审核',
};

const own = (table: Record<string, string>, key: string) =>
  Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;

export function eventText(event: string | undefined): string {
  return own(EVENT_TEXTS, event ?? '') ?? event ?? '';
}

export function trustText(trust: string | undefined): string {
  return own(TRUST_TEXTS, trust ?? '') ?? '未知状态';
}

export function runtimesOf(connection: CodexStatus): CodexRuntimeStatus[] {
  return Array.isArray(connection.runtimes) ? connection.runtimes : [];
}

// The pre-selected runtime, else the one the status describes, else the first listed.
export function initialRuntime(preselected: string, connection: CodexStatus): string {
  return preselected || connection.runtime_id || runtimesOf(connection)[0]?.id || '';
}

export interface WizardView {
  enabled: boolean;
  selectedStatus: CodexRuntimeStatus | null;
  shown: CodexStatus;
  authorised: boolean;
  needsFixing: boolean;
  verified: boolean;
}

export function wizardView(snapshot: Snapshot, connection: CodexStatus, selected: string): WizardView {
  const enabled = codexEnabled(snapshot);
  const runtimes = runtimesOf(connection);
  const selectedStatus = (selected && runtimes.find((r) => r.id === selected)) || null;
  let shown: CodexStatus;
  if (selectedStatus?.connection) shown = selectedStatus.connection;
  else if (selected && runtimes.length > 0 && !selectedStatus) shown = { state: 'not_found', detail: RUNTIME_CHANGED };
  else shown = connection;

  const authorised = shown.state === 'ready';
  const needsFixing = enabled && (shown.state === 'needs_setup' || shown.state === 'not_found');
  const seen = hasSeen(snapshot, 'codex');
  // A hook without an origin stamp can only be credited to a runtime when just one is ready.
  const soleReady = runtimes.filter((r) => r.state === 'ready').length === 1;
  const heard = selectedStatus ? Boolean(selectedStatus.last_seen) || (soleReady && seen) : seen;
  return { enabled, selectedStatus, shown, authorised, needsFixing, verified: enabled && authorised && heard };
}
