// One text to English: an exact dictionary entry, else the first pattern rule that matches
// the whole text, else, for "A：B" (a message wrapping another) with A known, A's English,
// ": " and B's; else the text itself. Surrounding white space is kept as it was. The command
// line reads the same table and rules (i18n.json, built from these).
import type { Language } from '../types';
import { DICTIONARY } from './dictionary';

// Texts that carry a number or a name. Order matters: a longer form that starts like a
// shorter one comes after it only when the shorter one is anchored at the end.
export const PATTERN_RULES: readonly [RegExp, string][] = [
  [/^(\d+) 分钟$/, '$1 minutes'],
  [/^移除 (.+)$/, 'Remove $1'],
  [/^短于 ([\d.]+) 分钟的完成事件$/, 'Completed events under $1 minutes '],
  [/^(.+) 将退出登录，无法继续上传通知事件。$/, '$1 will be signed out and can no longer upload notification events.'],
  [/^(.+) 接入版本$/, '$1 supported editions'],
  [/^(\d+) 条本地待同步$/, '$1 queued locally'],
  [
    /^短于 ([\d.]+) 分钟的完成事件(.+)；失败及请求以各 Agent 支持的能力为准$/,
    "Completed events under $1 minutes $2; failures and requests depend on each agent's capabilities",
  ],
  [/^(.+) 配置已保存；(.+)，等待首次事件$/, '$1 configuration saved; $2, then wait for the first event'],
  [/^发现新版本 v(.+)，下载后自动安装并重启。$/, 'Version v$1 is available. Download, install, and restart automatically.'],
  [/^发现新版本 v(.+)。$/, 'Version v$1 is available.'],
  [/^当前版本 v(.+)，可在线检查并覆盖更新。$/, 'Current version v$1. Check online and update in place.'],
  [/^当前版本 v(.+)$/, 'Current version v$1'],
  // The doctor's checks that name an agent or a number.
  [/^(.+) 的 Hook 配置完整$/, '$1 hooks are complete'],
  [/^(.+) 的配置中没有 Quillmark 的 Hook$/, "$1 configuration holds no Quillmark hooks"],
  [/^(.+) 的 Hook 配置已被改动$/, '$1 hooks were changed'],
  [/^(.+) 的 Hook 配置无法读取$/, '$1 hook configuration cannot be read'],
  [/^(.+) 的 Hook 调用的程序存在$/, 'The program $1 hooks run is there'],
  [/^(.+) 的 Hook 调用的程序不存在$/, 'The program $1 hooks run is missing'],
  [/^最近一次 Hook：(.+)$/, 'Last hook: $1'],
  [/^本次启动后尚未收到 (.+) 的 Hook$/, 'No hook from $1 since Quillmark started'],
  [/^在 (.+) 中新开一个会话并完成一轮对话$/, 'Start a new session in $1 and finish one turn'],
  [/^修复：重新连接 (.+)（quillmark connect (.+)）$/, 'Repair: connect $1 again (quillmark connect $2)'],
  [/^重新安装 Quillmark，然后重新连接 (.+)（quillmark connect (.+)）$/, 'Reinstall Quillmark, then connect $1 again (quillmark connect $2)'],
  [/^重新连接 (.+)（quillmark connect (.+)）$/, 'Connect $1 again (quillmark connect $2)'],
  [/^(\d+) 条事件等待发送$/, '$1 events waiting to be sent'],
  [/^测试邮件已写入通知服务的 Maildir：(.+)$/, "The test mail is in the service's Maildir: $1"],
  [/^尝试次数过多，请在 (\d+) 秒后重试。$/, 'Too many attempts, try again in $1 s.'],
  [/^最近一轮没有发邮件：它短于最短时长（(\d+) 秒）$/, 'The last turn sent no mail: it was shorter than the minimum duration ($1 s)'],
  [/^登录凭据保存在 (.+)（仅本用户可读），因为没有系统密钥环应答：(.+)$/, 'Sign-in tokens are kept in $1 (owner-only) because no keyring answers: $2'],
  // A device's line: its system and when it was last seen.
  [/^(.+) · 最近活跃 (.+)$/, '$1 · Last active $2'],
];

function known(core: string): string | undefined {
  // An exact entry wins over a pattern, so "1 分钟" reads "1 minute", not "1 minutes".
  const entry = DICTIONARY[core];
  if (entry !== undefined) return entry;
  for (const [pattern, template] of PATTERN_RULES) {
    const m = pattern.exec(core);
    if (m) return template.replace(/\$(\d)/g, (_, n: string) => m[Number(n)] ?? '');
  }
  return undefined;
}

function translateCore(core: string): string {
  const whole = known(core);
  if (whole !== undefined) return whole;
  // Only when the wrapping part is known, so that nothing comes out half translated.
  const at = core.indexOf('：');
  if (at > 0) {
    const head = known(core.slice(0, at));
    if (head !== undefined) return `${head}: ${translateCore(core.slice(at + 1))}`;
  }
  return core;
}

export function translate(text: string, language: Language): string;
export function translate(text: unknown, language: Language): unknown;
export function translate(text: unknown, language: Language): unknown {
  if (language !== 'en' || typeof text !== 'string') return text;
  const m = /^(\s*)([\s\S]*?)(\s*)$/.exec(text)!;
  if (m[2] === '') return text;
  return m[1] + translateCore(m[2]) + m[3];
}

// Month, day, hour and minute, two digits each, in the language's own form.
export function formatDate(timestamp: string | number | null | undefined, language: Language): string {
  if (timestamp === undefined || timestamp === null || timestamp === '') return '—';
  const date = new Date(timestamp);
  if (Number.isNaN(date.getTime())) return String(timestamp);
  return date.toLocaleString(language === 'en' ? 'en-US' : 'zh-CN', {
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
  });
}
