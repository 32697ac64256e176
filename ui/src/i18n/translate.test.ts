import { describe, expect, it } from 'vitest';
import { formatDate, translate } from './translate';

describe('translate in English', () => {
  it.each([
    // Pattern rules, one case each, in their order.
    ['5 分钟', '5 minutes'],
    ['移除 Work laptop', 'Remove Work laptop'],
    ['短于 1.5 分钟的完成事件', 'Completed events under 1.5 minutes '],
    ['My PC 将退出登录，无法继续上传通知事件。', 'My PC will be signed out and can no longer upload notification events.'],
    ['Claude Code 接入版本', 'Claude Code supported editions'],
    ['12 条本地待同步', '12 queued locally'],
    ['linux · 最近活跃 12/15, 11:49 PM', 'linux · Last active 12/15, 11:49 PM'],
    [
      '短于 3 分钟的完成事件自动过滤；失败及请求以各 Agent 支持的能力为准',
      "Completed events under 3 minutes 自动过滤; failures and requests depend on each agent's capabilities",
    ],
    [
      'OpenCode 配置已保存；请退出并重开 OpenCode 桌面应用或 CLI，等待首次事件',
      'OpenCode configuration saved; 请退出并重开 OpenCode 桌面应用或 CLI, then wait for the first event',
    ],
    // The longer update texts win over the shorter rules that start alike.
    ['发现新版本 v0.2.0，下载后自动安装并重启。', 'Version v0.2.0 is available. Download, install, and restart automatically.'],
    ['发现新版本 v0.2.0。', 'Version v0.2.0 is available.'],
    ['当前版本 v0.1.5.5，可在线检查并覆盖更新。', 'Current version v0.1.5.5. Check online and update in place.'],
    ['当前版本 v0.1.5.5', 'Current version v0.1.5.5'],
    // Exact entries, including one that a pattern would also match.
    ['总览', 'Overview'],
    ['短于 1 分钟的完成事件', 'Completed events under 1 minute '],
    ['关闭对话框', 'Close dialog'],
    ['尝试次数过多，请在 42 秒后重试。', 'Too many attempts, try again in 42 s.'],
    // A message wrapping another: the known head in English, the rest as far as known.
    ['无法访问系统凭据存储：secret service lookup: no D-Bus', 'Cannot access the system credential store: secret service lookup: no D-Bus'],
    ['不能安全保存登录信息：请先登录', 'Cannot keep the sign-in safely: Sign in first.'],
    ['没有这条：请先登录', '没有这条：请先登录'],
    // Surrounding blanks survive; unknown texts stay as they are.
    ['  总览\n', '  Overview\n'],
    [' 短于 ', ' 短于 '],
    ['没有这条译文', '没有这条译文'],
    ['请在 Quillmark 桌面应用中完成此操作。', '请在 Quillmark 桌面应用中完成此操作。'],
    ['   ', '   '],
  ])('%j → %j', (source, english) => {
    expect(translate(source, 'en')).toBe(english);
  });

  it('leaves Chinese mode and non-texts alone', () => {
    expect(translate('总览', 'zh')).toBe('总览');
    expect(translate(42, 'en')).toBe(42);
    expect(translate(null, 'en')).toBe(null);
  });
});

describe('formatDate', () => {
  it.each([
    ['2024-03-05T14:07:00Z', 'en', '03/05, 02:07 PM'],
    ['2024-03-05T14:07:00Z', 'zh', '03/05 14:07'],
    ['2024-11-25T09:03:59Z', 'en', '11/25, 09:03 AM'],
    ['2024-11-25T09:03:59Z', 'zh', '11/25 09:03'],
    [undefined, 'en', '—'],
    ['', 'zh', '—'],
    ['not a date', 'zh', 'not a date'],
  ] as const)('%s in %s', (timestamp, language, shown) => {
    expect(formatDate(timestamp, language)).toBe(shown);
  });
});
