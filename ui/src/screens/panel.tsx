// Building blocks of the preferences, history and account pages: a panel with its
// heading, and a row of icon, heading, explanation and control.
import type { ComponentChildren } from 'preact';
import { CircleCheck, CircleX, Info, LockKeyhole, MessageCircle, type LucideIcon } from 'lucide-preact';
import type { Tone } from '../catalogue';
import type { EventType } from '../types';
import './panel.css';

export type Icon = LucideIcon;

export const EVENT_ICONS: Record<EventType, Icon> = {
  completed: CircleCheck,
  failed: CircleX,
  needs_input: MessageCircle,
  permission_required: LockKeyhole,
};

interface PanelProps {
  icon: Icon;
  title: string;
  sub: string;
  // Beside the heading, at the right.
  tag?: ComponentChildren;
  class?: string;
  children?: ComponentChildren;
}

export function Panel({ icon: PanelIcon, title, sub, tag, class: extra, children }: PanelProps) {
  return (
    <section class={extra ? `panel screen-panel ${extra}` : 'panel screen-panel'}>
      <header class="panel-header">
        <span class="panel-icon" aria-hidden="true">
          <PanelIcon size={17} />
        </span>
        <div class="panel-header-text">
          <h2>{title}</h2>
          <p class="panel-sub">{sub}</p>
        </div>
        {tag && <div class="panel-tag">{tag}</div>}
      </header>
      {children}
    </section>
  );
}

interface RowProps {
  icon: Icon;
  tone?: Tone;
  title: ComponentChildren;
  lines?: ComponentChildren[];
  children?: ComponentChildren;
}

export function Row({ icon: RowIcon, tone, title, lines = [], children }: RowProps) {
  return (
    <div class="screen-row">
      <span class={tone ? `row-icon tone-${tone}` : 'row-icon'} aria-hidden="true">
        <RowIcon size={17} />
      </span>
      <div class="row-text">
        <h3 class="row-title">{title}</h3>
        {lines.map((line, i) => (
          <p key={i} class="row-line">
            {line}
          </p>
        ))}
      </div>
      {children && <div class="row-control">{children}</div>}
    </div>
  );
}

export function InfoNote({ children }: { children: ComponentChildren }) {
  return (
    <p class="info-note" role="note">
      <Info size={15} aria-hidden="true" />
      <span>{children}</span>
    </p>
  );
}
