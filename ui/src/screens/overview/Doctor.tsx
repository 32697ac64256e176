// "Why did no mail come?": the host's checks from a hook to a mail, run on request, each
// with what was found and what to do; hooks that an agent or the user changed can be
// mended from here.
import { CircleCheck, CircleX, LoaderCircle, Stethoscope, TriangleAlert, Wrench } from 'lucide-preact';
import { useState } from 'preact/hooks';
import { AGENTS, EVENT_TYPES } from '../../catalogue';
import { Tag } from '../../controls/Tag';
import { useFrame } from '../../frame/context';
import { formatDate } from '../../i18n/translate';
import { call } from '../../transport';
import type { Diagnosis, DiagnosisCheck, HistoryEvent, Language } from '../../types';
import { statusTag } from '../activity/history';

export const HOOKS_REPAIRED = 'Hook 配置已修复';

const MARKS = { ok: CircleCheck, warning: TriangleAlert, problem: CircleX } as const;

// A detail that is a time (the last hook's) reads in the reader's zone, not as RFC 3339.
const RFC3339 = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$/;

function detailText(detail: string, language: Language): string {
  return RFC3339.test(detail) ? formatDate(detail, language) : detail;
}

// What the service made of the last events, held-back ones with the rule that held them.
function ServiceEvents({ events, language }: { events: HistoryEvent[]; language: Language }) {
  return (
    <div class="doctor-events">
      <h3 class="doctor-events-title">通知服务最近收到的事件</h3>
      <ul>
        {events.map((e) => {
          const type = EVENT_TYPES.find((t) => t.key === e.event_type);
          const agent = e.agent ?? '';
          const tag = statusTag(e.status, e.reason);
          return (
            <li key={e.event_id} class="doctor-event" data-event={e.event_id}>
              <span class="doctor-event-time">{formatDate(e.finished_at, language)}</span>
              <span>{AGENTS[agent]?.name ?? agent}</span>
              <span>{type?.label ?? e.event_type}</span>
              <Tag tone={tag.tone}>{tag.text}</Tag>
            </li>
          );
        })}
      </ul>
    </div>
  );
}

function CheckRow({
  check,
  onRepair,
  disabled,
  language,
}: {
  check: DiagnosisCheck;
  onRepair(): void;
  disabled: boolean;
  language: Language;
}) {
  const Mark = MARKS[check.state] ?? CircleX;
  return (
    <li class={`doctor-check doctor-${check.state}`} data-check={check.agent ? `${check.id}/${check.agent}` : check.id}>
      <Mark size={16} aria-hidden="true" class="doctor-mark" />
      <div class="doctor-text">
        <p class="doctor-title">{check.title}</p>
        {check.detail && <p class="doctor-detail">{detailText(check.detail, language)}</p>}
        {check.action && <p class="doctor-action">{check.action}</p>}
      </div>
      {check.repair && (
        <button type="button" class="button ov-small" disabled={disabled} onClick={onRepair}>
          <Wrench size={13} aria-hidden="true" />
          <span>修复</span>
        </button>
      )}
    </li>
  );
}

export function DoctorSection() {
  const frame = useFrame();
  const { busy, language } = frame;
  const [report, setReport] = useState<Diagnosis | null>(null);
  const running = busy === 'doctor';
  const diagnose = () =>
    frame.run('doctor', async () => {
      setReport(await call<Diagnosis>('Diagnose'));
    });
  const repair = (agent: string) =>
    frame.run(
      'doctor',
      async () => {
        await call('EnableAgent', agent, true);
        setReport(await call<Diagnosis>('Diagnose'));
      },
      HOOKS_REPAIRED,
    );
  return (
    <section class="overview-section doctor-section">
      <div class="ov-section-head">
        <div>
          <h2 class="ov-section-title">没有收到邮件？</h2>
          <p class="ov-section-sub">逐项检查从 Agent 的 Hook 到邮件的每一环，并给出处理办法。</p>
        </div>
        <button type="button" class="ov-text-button" disabled={busy !== ''} onClick={() => void diagnose()}>
          {running ? (
            <LoaderCircle size={14} aria-hidden="true" class="spin" />
          ) : (
            <Stethoscope size={14} aria-hidden="true" />
          )}
          <span>{running ? '正在检查…' : report ? '重新检查' : '开始检查'}</span>
        </button>
      </div>
      {report && (
        <>
          <p class={`doctor-summary ${report.ok ? 'doctor-ok' : 'doctor-problem'}`}>
            {report.ok ? '邮件所需的一切都已就绪。' : '以下标红的问题解决前，邮件无法送达。'}
          </p>
          <ul class="doctor-checks">
            {report.checks.map((c) => (
              <CheckRow
                key={`${c.id}/${c.agent}`}
                check={c}
                disabled={busy !== ''}
                language={language}
                onRepair={() => void repair(c.agent)}
              />
            ))}
          </ul>
          {(report.events ?? []).length > 0 && <ServiceEvents events={report.events} language={language} />}
        </>
      )}
    </section>
  );
}
