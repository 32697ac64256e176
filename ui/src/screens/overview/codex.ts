// How the Codex card (and the Codex wizard's tabs) describe the Codex connection. Codex
// can be installed several times over; each installation is a runtime with its own state.
import type { CodexRuntimeStatus, Snapshot } from '../../types';

export interface CodexSummary {
  label: string;
  connected: boolean;
  // The first runtime that still needs the user; only reported when runtimes are listed.
  pending: CodexRuntimeStatus | null;
}

export function hasSeen(snapshot: Snapshot, agent: string): boolean {
  const seen = snapshot.last_seen;
  return Boolean(seen) && Object.prototype.hasOwnProperty.call(seen, agent);
}

export function codexEnabled(snapshot: Snapshot): boolean {
  return snapshot.settings?.enabled?.codex === true;
}

export function runtimeLabel(runtime: CodexRuntimeStatus): string {
  switch (runtime.state) {
    case 'ready':
      return runtime.last_seen ? '已连通' : '等待首次事件';
    case 'needs_review':
      return '等待授权';
    case 'needs_setup':
      return '需要配置';
    case 'disabled':
      return '回调已停用';
    case 'not_configured':
      return '尚未接入';
    case 'not_found':
      return '未检测到';
    default:
      return '检查未通过';
  }
}

const STATE_LABELS: Record<string, string> = {
  needs_review: '等待授权',
  disabled: '回调已停用',
  needs_setup: '需要修复',
  not_found: '找不到程序',
};

export function codexSummary(snapshot: Snapshot): CodexSummary {
  if (!codexEnabled(snapshot)) return { label: '尚未连接', connected: false, pending: null };
  const connection = snapshot.codex_connection ?? { state: '' };
  const seen = hasSeen(snapshot, 'codex');
  const runtimes = Array.isArray(connection.runtimes) ? connection.runtimes : [];

  if (runtimes.length > 0) {
    const ready = runtimes.filter((r) => r.state === 'ready');
    // A hook without an origin stamp can only be credited to a runtime when just one is ready.
    const soleReadySeen = ready.length === 1 && seen;
    const connected = ready.some((r) => r.last_seen) || (soleReadySeen && !ready[0]!.last_seen);
    const pending = runtimes.find((r) => r.state !== 'ready') ?? null;
    if (connected) {
      const label = pending ? `已连通 · ${pending.edition === 'cli' ? 'CLI' : '桌面版'}待处理` : '已连通';
      return { label, connected, pending };
    }
    const label = soleReadySeen ? '等待验证' : pending ? runtimeLabel(pending) : '等待验证';
    return { label, connected, pending };
  }

  if (connection.state === 'ready') {
    return seen ? { label: '已连通', connected: true, pending: null } : { label: '等待验证', connected: false, pending: null };
  }
  return { label: STATE_LABELS[connection.state] ?? '授权待检查', connected: false, pending: null };
}
