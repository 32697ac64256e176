// "Why did no mail come?": the host's checks from a hook to a mail, run on request, each
// with what was found and what to do; hooks that an agent or the user changed can be
// mended from here.
import { CircleCheck, CircleX, LoaderCircle, Stethoscope, TriangleAlert, Wrench } from 'lucide-preact';
import { useState } from 'preact/hooks';
import { useFrame } from '../../frame/context';
import { call } from '../../transport';
import type { Diagnosis, DiagnosisCheck } from '../../types';

export const HOOKS_REPAIRED = 'Hook 配置已修复';

const MARKS = { ok: CircleCheck, warning: TriangleAlert, problem: CircleX } as const;

function CheckRow({ check, onRepair, disabled }: { check: DiagnosisCheck; onRepair(): void; disabled: boolean }) {
  const Mark = MARKS[check.state] ?? CircleX;
  return (
    <li class={`doctor-check doctor-${check.state}`} data-check={check.agent ? `${check.id}/${check.agent}` : check.id}>
      <Mark size={16} aria-hidden="true" class="doctor-mark" />
      <div class="doctor-text">
        <p class="doctor-title">{check.title}</p>
        {check.detail && <p class="doctor-detail">{check.detail}</p>}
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
  const { busy } = frame;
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
                onRepair={() => void repair(c.agent)}
              />
            ))}
          </ul>
        </>
      )}
    </section>
  );
}
