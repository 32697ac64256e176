import { Activity, ArrowRight, Bell } from 'lucide-preact';
import { AGENTS, EVENT_TYPES } from '../../catalogue';
import { useFrame } from '../../frame/context';
import { Tag } from '../../controls/Tag';
import { formatDate } from '../../i18n/translate';
import type { HistoryEvent, Language } from '../../types';
import { EVENT_ICONS, Panel } from '../panel';
import { formatDuration, statusTag } from './history';
import './activity.css';

function syncTag(loggedIn: boolean, queued: number): string {
  if (!loggedIn) return '登录后同步';
  return queued > 0 ? `${queued} 条本地待同步` : '本地已同步';
}

function EventRow({ event, language }: { event: HistoryEvent; language: Language }) {
  const type = EVENT_TYPES.find((t) => t.key === event.event_type) ?? EVENT_TYPES[0]!;
  const Icon = EVENT_ICONS[type.key];
  const agent = event.agent ?? '';
  const tag = statusTag(event.status, event.reason);
  return (
    <tr>
      <td>
        <div class="history-event">
          <span class={`row-icon tone-${type.tone}`} aria-hidden="true">
            <Icon size={16} />
          </span>
          <div class="history-event-text">
            <strong>{type.label}</strong>
            <span class="history-project">{event.project ?? ''}</span>
          </div>
        </div>
      </td>
      <td>{AGENTS[agent]?.name ?? agent}</td>
      <td class="history-duration">{formatDuration(event.duration_seconds)}</td>
      <td>
        <Tag tone={tag.tone}>{tag.text}</Tag>
      </td>
      <td class="history-time">{formatDate(event.finished_at, language)}</td>
    </tr>
  );
}

function Empty() {
  const { setPage } = useFrame();
  return (
    <div class="history-empty">
      <span class="history-empty-icon" aria-hidden="true">
        <Bell size={24} />
      </span>
      <h3>还没有需要打扰你的事</h3>
      <p>
        连接 Agent 后，任务通知会出现在这里。
        <br />
        短任务会被安静地过滤，并留下记录。
      </p>
      <button type="button" class="button secondary" onClick={() => setPage('overview')}>
        <span>去连接 Agent</span>
        <ArrowRight size={15} aria-hidden="true" />
      </button>
    </div>
  );
}

export function ActivityPage() {
  const { snapshot, events, language } = useFrame();
  return (
    <div class="screen-stack">
      <Panel
        icon={Activity}
        title="最近通知"
        sub="显示最近 30 条事件 · 服务端保留 35 天"
        tag={<Tag>{syncTag(snapshot.logged_in, snapshot.queued ?? 0)}</Tag>}
      >
        {events.length === 0 ? (
          <Empty />
        ) : (
          <div class="history-scroll">
            <table class="history-table">
              <thead>
                <tr>
                  <th scope="col">事件与项目</th>
                  <th scope="col">Agent</th>
                  <th scope="col">耗时</th>
                  <th scope="col">发送状态</th>
                  <th scope="col">时间</th>
                </tr>
              </thead>
              <tbody>
                {events.map((event, i) => (
                  <EventRow key={event.event_id || i} event={event} language={language} />
                ))}
              </tbody>
            </table>
          </div>
        )}
      </Panel>
    </div>
  );
}
