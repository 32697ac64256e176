// The overview's actions. Each goes through the frame's runner, so one runs at a time and a
// refresh follows; account-bound ones first pass the account gate.
import { call } from '../../transport';
import type { Frame } from '../../frame/context';
import type { Agent, Snapshot } from '../../types';
import { enabledNotice } from './model';

export const TEST_QUEUED = '测试邮件已加入队列，正在等待发送。';
export const CODEX_TRUSTED = 'Codex 监听已启用，授权已自动确认；收到真实事件后显示已连通。';
export const CODEX_DISABLED = 'Codex 接入已停用，其他配置保留';
export const AGENT_DISABLED = 'Agent 监听已停用，其他配置保留';

export function sendTestMail(frame: Frame): void {
  if (!frame.requireAccount()) return;
  void frame.run(
    'test',
    async () => {
      const reply = await call<{ notification_id?: string } | null>('TestEmail');
      frame.setPendingTest(reply?.notification_id ?? '');
    },
    TEST_QUEUED,
  );
}

export function redetect(frame: Frame): void {
  void frame.run('detect', async () => {
    // Outside the desktop host there is nothing to detect; the runner's refresh is all.
    if (!frame.snapshot.native) return;
    frame.setSnapshot(await call<Snapshot>('RedetectAgents'));
  });
}

export function enableCodex(frame: Frame): void {
  if (!frame.requireAccount()) return;
  void frame.run('codex', async () => {
    await call('EnableAgent', 'codex', true);
    const snapshot = await call<Snapshot>('Snapshot');
    frame.setSnapshot(snapshot);
    // Hooks trusted before need no wizard; otherwise the wizard walks through consent.
    if (snapshot.codex_connection?.state === 'ready') frame.notify(CODEX_TRUSTED);
    else frame.openDialog({ kind: 'codex', runtime: '' });
  });
}

export function disableCodex(frame: Frame): void {
  void frame.run('codex', () => call('EnableAgent', 'codex', false), CODEX_DISABLED);
}

export function reviewCodex(frame: Frame, runtime: string): void {
  if (!frame.requireAccount()) return;
  frame.openDialog({ kind: 'codex', runtime });
}

export function toggleAgent(frame: Frame, agent: Agent): void {
  if (!frame.requireAccount()) return;
  const on = !agent.installed;
  void frame.run(agent.id, () => call('EnableAgent', agent.id, on), on ? enabledNotice(agent) : AGENT_DISABLED);
}
