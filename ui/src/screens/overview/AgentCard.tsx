import { LoaderCircle, Pause, Plus } from 'lucide-preact';
import { AGENTS, EVENT_TYPES } from '../../catalogue';
import { Tag } from '../../controls/Tag';
import { useFrame } from '../../frame/context';
import type { Agent } from '../../types';
import { disableCodex, enableCodex, reviewCodex, toggleAgent } from './actions';
import { AgentLogo } from './AgentLogo';
import { codexEnabled, type CodexSummary } from './codex';
import { Editions } from './Editions';
import { cardNote, codexReview, isLive, stateText, statusLabel } from './model';

const EVENT_LABELS: Record<string, string> = Object.fromEntries(EVENT_TYPES.map((t) => [t.key, t.label]));

function ActionButton({ label, icon, loading, disabled, onClick }: {
  label: string;
  icon: 'plus' | 'pause' | null;
  loading: boolean;
  disabled: boolean;
  onClick(): void;
}) {
  const Icon = loading ? LoaderCircle : icon === 'plus' ? Plus : icon === 'pause' ? Pause : null;
  return (
    <button type="button" class="button ov-small" disabled={disabled} onClick={onClick}>
      {Icon && <Icon size={13} aria-hidden="true" class={loading ? 'spin' : undefined} />}
      <span>{label}</span>
    </button>
  );
}

function CodexButtons({ summary }: { summary: CodexSummary }) {
  const frame = useFrame();
  const { snapshot, busy } = frame;
  const running = busy === 'codex';
  if (!codexEnabled(snapshot)) {
    return <ActionButton label="启用监听" icon="plus" loading={running} disabled={busy !== ''} onClick={() => enableCodex(frame)} />;
  }
  const review = codexReview(snapshot, summary);
  return (
    <>
      {review && (
        <ActionButton label={review.label} icon={null} loading={false} disabled={busy !== ''} onClick={() => reviewCodex(frame, review.runtime)} />
      )}
      <ActionButton label="停用" icon="pause" loading={running} disabled={busy !== ''} onClick={() => disableCodex(frame)} />
    </>
  );
}

function AgentButton({ agent }: { agent: Agent }) {
  const frame = useFrame();
  const { snapshot, busy } = frame;
  // In the desktop host an agent that is not on this computer cannot be enabled.
  const absent = !agent.detected && !agent.installed && snapshot.native;
  return (
    <ActionButton
      label={agent.installed ? '停用' : '启用监听'}
      icon={agent.installed ? 'pause' : 'plus'}
      loading={busy === agent.id}
      disabled={busy !== '' || absent}
      onClick={() => toggleAgent(frame, agent)}
    />
  );
}

export function AgentCard({ agent, summary }: { agent: Agent; summary: CodexSummary }) {
  const { snapshot } = useFrame();
  const info = AGENTS[agent.id];
  const live = isLive(snapshot, agent, summary);
  const dot = () => <span class={live ? 'ov-status-dot live' : 'ov-status-dot'} aria-hidden="true" />;
  return (
    <article class={live ? 'agent-card live' : 'agent-card'} data-agent={agent.id}>
      <div class="agent-head">
        <AgentLogo id={agent.id} />
        <div class="agent-title">
          <h3 class="agent-name">{agent.name}</h3>
          <p class="agent-maker">{info?.maker ?? agent.name}</p>
        </div>
        <Tag tone={live ? 'green' : undefined}>
          {dot()}
          <span class="agent-status">{statusLabel(snapshot, agent, summary)}</span>
        </Tag>
      </div>
      {info && <Editions info={info} />}
      <ul class="ov-capabilities">
        {(agent.capabilities ?? []).map((c) => (
          <li key={c} class="ov-chip">
            {EVENT_LABELS[c] ?? c}
          </li>
        ))}
      </ul>
      <div class="agent-foot">
        {dot()}
        <span class="agent-state">{stateText(snapshot, agent)}</span>
        <div class="agent-buttons">{agent.id === 'codex' ? <CodexButtons summary={summary} /> : <AgentButton agent={agent} />}</div>
      </div>
      <p class="agent-note">{cardNote(snapshot, agent, summary)}</p>
    </article>
  );
}
