// What the overview shows, derived afresh from the snapshot and the account on every drawing.
import { AGENTS } from '../../catalogue';
import type { Agent, Preferences, Snapshot } from '../../types';
import { codexEnabled, codexSummary, hasSeen, type CodexSummary } from './codex';

export function isLive(snapshot: Snapshot, agent: Agent, summary: CodexSummary): boolean {
  if (agent.id === 'codex') return summary.connected;
  return agent.installed && hasSeen(snapshot, agent.id);
}

export function listeningCount(snapshot: Snapshot): number {
  const summary = codexSummary(snapshot);
  return (snapshot.agents ?? []).filter((a) => isLive(snapshot, a, summary)).length;
}

// Whether mail can be expected at all: an agent listens, signed in, and no failure stands
// (the last post, a service that is away). Green marks and rising charts only then.
export function mailCanCome(snapshot: Snapshot): boolean {
  return listeningCount(snapshot) > 0 && Boolean(snapshot.logged_in) && !snapshot.error;
}

export function statusLabel(snapshot: Snapshot, agent: Agent, summary: CodexSummary): string {
  if (agent.id === 'codex' && codexEnabled(snapshot)) return summary.label;
  if (agent.installed) return hasSeen(snapshot, agent.id) ? '监听中' : '待首次事件';
  if (agent.detected) return '已检测到';
  return snapshot.native ? '未检测到' : '等待检测';
}

export function stateText(snapshot: Snapshot, agent: Agent): string {
  if (agent.id === 'codex') return codexEnabled(snapshot) ? '配置已保存' : '尚未接入';
  return agent.installed ? '监听已启用' : '尚未接入';
}

export function cardNote(snapshot: Snapshot, agent: Agent, summary: CodexSummary): string {
  if (agent.id !== 'codex' || !codexEnabled(snapshot)) return agent.note;
  if (summary.connected) {
    return summary.pending
      ? '已连通的版本继续监听；新版本需要单独完成接入。'
      : '已检测到的版本分别检查，收到事件后确认连通。';
  }
  return snapshot.codex_connection?.detail || '正在自动检查授权和连接状态。';
}

// The Codex card's second button: shown while some runtime, or the connection, is not ready.
export function codexReview(snapshot: Snapshot, summary: CodexSummary): { label: string; runtime: string } | null {
  if (!codexEnabled(snapshot)) return null;
  const connection = snapshot.codex_connection ?? { state: '' };
  if (!summary.pending && connection.state === 'ready') return null;
  const state = summary.pending ? summary.pending.state : connection.state;
  return {
    label: state === 'needs_review' ? '确认授权' : '处理连接',
    runtime: summary.pending?.id || connection.runtime_id || '',
  };
}

export function enabledNotice(agent: Agent): string {
  const hint = AGENTS[agent.id]?.restartHint ?? '请重启会话';
  return `${agent.name} 配置已保存；${hint}，等待首次事件`;
}

// Minutes as the plain number, fractions included: 90 seconds read 1.5.
export function footerMinutes(preferences: Preferences): string {
  return String((preferences.min_duration_seconds ?? 0) / 60);
}
