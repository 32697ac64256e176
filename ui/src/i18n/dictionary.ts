// English for whole Chinese texts, keyed by the text without surrounding white space.
// Texts without an entry stay Chinese in English mode on purpose (they are listed with a
// "no entry" comment where a reader might look for them).

// The frame: navigation, top bar, window buttons, headings, notices, close dialog.
const frame: Record<string, string> = {
  功能菜单: 'Menu',
  主导航: 'Main navigation',
  接入指南: 'Setup guide',
  总览: 'Overview',
  通知记录: 'Notifications',
  偏好设置: 'Preferences',
  你的账号: 'Your account',
  工作空间: 'Workspace',
  登录账号: 'Sign in',
  窗口控制: 'Window controls',
  最小化窗口: 'Minimize window',
  最小化: 'Minimize',
  最大化窗口: 'Maximize window',
  最大化: 'Maximize',
  还原窗口: 'Restore window',
  还原: 'Restore',
  关闭窗口: 'Close window',
  关闭: 'Close',
  刷新状态: 'Refresh status',
  '让 Agent 工作，把时间还给自己。': 'Let your agents work while you take back your time.',
  '每一次提醒，都有迹可循。': 'Every notification, clearly recorded.',
  '只在你需要的时候，轻轻提醒。': 'A gentle nudge only when you need it.',
  '一个账号，连接你的工作设备。': 'One account for your work devices.',
  '正在连接 Quillmark…': 'Connecting to Quillmark…',
  关闭提示: 'Dismiss message',
  '操作失败，请重试': 'The operation failed. Try again.',
  '无法连接 Quillmark，请确认应用仍在运行。': 'Cannot reach Quillmark. Make sure it is still running.',
  '邮件服务已接收测试邮件，请查看收件箱。': 'The email service accepted the test message. Check your inbox.',
  '测试邮件未能发送，请检查邮件设置。': 'The test email could not be sent. Check your email settings.',
  关闭应用: 'Close Quillmark',
  '点击关闭按钮时，你希望：': 'When you close the window:',
  '隐藏到系统托盘，应用继续在后台运行': 'Hide to the system tray and keep running in the background',
  '退出应用，停止后台运行': 'Quit the app and stop background activity',
  '系统托盘暂不可用，请稍后重试或选择退出应用。':
    'The system tray is unavailable. Try again later or quit the app.',
  记住我的选择: 'Remember my choice',
  以后可在: 'You can change this later in',
  '偏好设置 → 系统设置': 'Preferences → System settings',
  '中更改。': '.',
  隐藏到托盘: 'Hide to tray',
  退出应用: 'Quit app',
  // No entry: "请在 Quillmark 桌面应用中完成此操作。" (the preview's refusal).
};

// The shared catalogues: editions, restart hints, event types, the sample agents' notes.
const catalogues: Record<string, string> = {
  桌面版: 'Desktop',
  '桌面版 Code': 'Desktop Code',
  请按接入向导开启新会话: 'Start a new session as described in the setup guide',
  '请重新开启 Claude Code CLI 或桌面版 Code 本地会话': 'Restart the Claude Code CLI or local desktop Code session',
  '请退出并重开 OpenCode 桌面应用或 CLI': 'Quit and reopen OpenCode Desktop or CLI',
  '请在 ZCode 桌面应用中新建会话': 'Start a new session in ZCode Desktop',
  '请重新开启 Grok Build CLI 会话': 'Restart the Grok Build CLI session',
  '请重新开启 Droid CLI 会话': 'Restart the Droid CLI session',
  '请重启已安装 Quillmark 插件的 DeepSeek Harness profile':
    'Restart each DeepSeek Harness profile with the Quillmark plugin installed',
  任务完成: 'Task completed',
  执行失败: 'Run failed',
  等待输入: 'Waiting for input',
  权限请求: 'Permission request',
  '完成一个任务，及时告诉你': 'Let you know when a task finishes',
  '运行中断时，第一时间提醒': 'Notify you when a run stops unexpectedly',
  '需要你的回答，不再空等': 'Come back when your answer is needed',
  '需要授权时，通知你回来': 'Return only when authorization is needed',
  '在桌面应用中自动检测，并安全合并已有 Hook 配置。':
    'Detected in the desktop app and merged safely with existing hook configuration.',
  '在桌面应用中检测；连接后重启会话，收到真实事件后显示监听中。':
    'Detect in the desktop app, restart the session after connecting, and confirm listening after a real event.',
  '当前仅支持任务完成，暂不发送可能自动放行的权限请求。':
    'Completion alerts only; permission requests that may be auto-approved are not sent.',
  '通过 Harness 官方插件事件识别真实等待与轮次完成；只通知，不审批。':
    'Uses official Harness plugin events to detect real waits and turn completion. Notification only; never approves.',
  // No entry: the Codex note "启用后按 Codex 版本单独接入；仅通知，不审批或控制 Agent。".
};

// Texts that reach the page from the instance, and the fixed minute texts.
const fromInstance: Record<string, string> = {
  '当前支持任务完成提醒。': 'Task completion alerts are currently supported.',
  '暂不支持临时邮箱，请使用常用邮箱': 'Temporary email services are not supported. Use your regular email address.',
  '请在接入向导查看权限并确认。': 'Review and confirm access in the setup guide.',
  '短于 0 分钟的完成事件': 'Completed events under 0 minutes ',
  '短于 1 分钟的完成事件': 'Completed events under 1 minute ',
  '短于 3 分钟的完成事件': 'Completed events under 3 minutes ',
  '短于 5 分钟的完成事件': 'Completed events under 5 minutes ',
  '短于 10 分钟的完成事件': 'Completed events under 10 minutes ',
};

// Shared controls.
const controls: Record<string, string> = {
  关闭对话框: 'Close dialog',
  'Quillmark 设置': 'Quillmark settings',
};

// The overview screen, agent cards and setup guide. TODO(screens): add every text of
// these screens here as the overview is built; only the placeholders' headings are in.
const overview: Record<string, string> = {
  '连接你的 Agents': 'Connect your agents',
  '三步，把等待交给 Quillmark。': 'Three steps to leave the waiting to Quillmark.',
};

// The Codex connection wizard. TODO(screens): add its texts here.
const codexWizard: Record<string, string> = {
  '连接 Codex': 'Connect Codex',
};

// The preferences, history and account screens with their dialogs. TODO(screens): add
// their texts here; only the placeholders' headings are in.
const preferencesHistoryAccount: Record<string, string> = {
  邮件通知: 'Email notifications',
  隐私保护: 'Privacy',
  系统设置: 'System settings',
  最近通知: 'Recent notifications',
  已连接设备: 'Connected devices',
  '好消息，送到你的邮箱。': 'Good news, delivered to your inbox.',
  '退出当前账号？': 'Sign out of this account?',
  '移除此设备？': 'Remove this device?',
};

export const DICTIONARY: Readonly<Record<string, string>> = Object.freeze({
  ...frame,
  ...catalogues,
  ...fromInstance,
  ...controls,
  ...overview,
  ...codexWizard,
  ...preferencesHistoryAccount,
});
