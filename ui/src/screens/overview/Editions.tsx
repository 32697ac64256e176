import { AppWindow, Terminal } from 'lucide-preact';
import type { AgentInfo } from '../../catalogue';

// Which editions of an agent can be connected: a window for the desktop app, a terminal for the CLI.
export function Editions({ info }: { info: AgentInfo }) {
  return (
    <div class="editions" role="group" aria-label={`${info.name} 接入版本`}>
      <span class="editions-label">接入版本</span>
      {info.editions.map((e) => {
        const Icon = e.kind === 'desktop' ? AppWindow : Terminal;
        return (
          <span class="edition" key={e.kind} data-kind={e.kind}>
            <Icon size={12} aria-hidden="true" />
            <span>{e.label}</span>
          </span>
        );
      })}
    </div>
  );
}
