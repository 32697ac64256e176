// How one history event reads: its duration, and the tag that says what became of it.

// An event's reason, shown in place of its status when it is one of these.
export const REASONS: Readonly<Record<string, string>> = {
  content_incomplete: '本轮输入或最终输出不完整',
  attention_expired: '等待提醒已过期',
  human_wait_unverified: '未确认人工等待，不发送提醒',
  short_task: '短任务已过滤',
  deduplicated: '重复事件已合并',
  permission_merged: '本轮权限提醒已合并',
  task_finished: '任务已结束，无需提醒',
  disabled: '此类通知已关闭',
  paused: '通知已暂停',
};

export const STATUSES: Readonly<Record<string, string>> = {
  queued: '等待发送',
  sending: '发送中',
  sent: '邮件服务已接收',
  failed: '发送失败',
  suppressed: '已过滤',
};

export type StatusTone = 'green' | 'red' | undefined;

const TONES: Readonly<Record<string, StatusTone>> = { sent: 'green', failed: 'red' };

export function formatDuration(seconds: number | null | undefined): string {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds)) return '未知';
  const whole = Math.max(0, Math.floor(seconds));
  return `${Math.floor(whole / 60)}m ${whole % 60}s`;
}

export function statusTag(status: string | undefined, reason: string | undefined): { text: string; tone: StatusTone } {
  const own = (table: Readonly<Record<string, string>>, key: string | undefined) =>
    key !== undefined && Object.hasOwn(table, key) ? table[key] : undefined;
  const text = own(REASONS, reason) ?? own(STATUSES, status) ?? status ?? '';
  return { text, tone: status !== undefined && Object.hasOwn(TONES, status) ? TONES[status] : undefined };
}
