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
  输入当前登录的邮箱以确认: 'Type the signed-in email address to confirm',
  '这个地址只能打开一次，已经用过了。请在命令行运行 quillmark ui 取得新的地址。':
    'This address opens only once and was already used. Run quillmark ui for a new address.',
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

// The overview screen, agent cards and setup guide.
const overview: Record<string, string> = {
  // Hero and status tiles.
  '你去忙，': 'Go live your life,',
  完成了: 'when it is done,',
  '叫你。': 'we will let you know.',
  '离开屏幕也没关系。': 'It is okay to step away from the screen.',
  'Agent 完成任务或需要你时，一封邮件就够了。': 'One email brings you back when an agent finishes or needs you.',
  发送测试邮件: 'Send test email',
  正在等待测试邮件: 'Waiting for test email',
  '连接邮箱，开始使用': 'Connect email to begin',
  '完成邮件包含本轮输入与最终输出 · 不读取文件':
    'Completion emails include the current input and final output · No file access',
  运行状态: 'Runtime status',
  正在监听: 'Listening',
  '近 24 小时通知': 'Notifications in 24 hours',
  封: 'emails',
  含待发送: 'Includes queued',
  // No entry: the test notice "测试邮件已加入队列，正在等待发送。".
  // Agents section and cards.
  '连接你的 Agents': 'Connect your agents',
  '启用监听，收到真实事件后确认状态。': 'Enable listening. The status is confirmed after a real event arrives.',
  重新检测: 'Detect again',
  '正在检测…': 'Detecting…',
  '安装或更新 Agent 后，点击重新检测': 'After installing or updating an agent, select Detect again',
  接入版本: 'Supported editions',
  监听中: 'Listening',
  待首次事件: 'Waiting for first event',
  已检测到: 'Detected',
  未检测到: 'Not detected',
  等待检测: 'Waiting for detection',
  配置已保存: 'Configuration saved',
  尚未接入: 'Not connected',
  监听已启用: 'Listening enabled',
  启用监听: 'Enable listening',
  确认授权: 'Review access',
  处理连接: 'Fix connection',
  停用: 'Disable',
  '已连通的版本继续监听；新版本需要单独完成接入。': 'Connected versions keep listening; a new version must be connected separately.',
  '已检测到的版本分别检查，收到事件后确认连通。': 'Detected versions are checked separately and confirmed after an event arrives.',
  '正在自动检查授权和连接状态。': 'Checking authorization and connection automatically.',
  // No entry: the notices "Codex 监听已启用，授权已自动确认；收到真实事件后显示已连通。",
  // "Codex 接入已停用，其他配置保留", "Agent 监听已停用，其他配置保留". The Codex labels are
  // with the texts from the instance.
  // Notification choices. The footer's first piece is one text ("短于 1.5 分钟的完成事件"),
  // translated by a pattern rule or the fixed minute entries, so "短于" alone has no entry.
  '重要的事，别错过': 'Do not miss what matters',
  '开关只对各 Agent 已支持的能力生效。': 'Each switch applies only to capabilities supported by that agent.',
  全部设置: 'All settings',
  自动过滤: 'are filtered automatically',
  所有完成事件都会通知: 'Every completed event is mailed',
  '；失败及请求以各 Agent 支持的能力为准': "; failures and requests depend on each agent's capabilities",
  调整策略: 'Adjust rules',
  // Setup guide.
  '三步，把等待交给 Quillmark。': 'Three steps to leave the waiting to Quillmark.',
  连接邮箱: 'Connect email',
  '输入邮箱和 6 位验证码，登录凭据存储在系统钥匙串或凭据管理器。':
    'Enter your email and six-digit code. Credentials are stored in the system keychain or credential manager.',
  '按版本启用 Agent': 'Enable each agent edition',
  'CLI 是在系统终端中运行的命令行版本。桌面版是独立窗口应用，内部也可能使用 CLI 运行时。':
    'CLI editions run in your system terminal. Desktop editions are standalone windowed apps and may use a CLI runtime internally.',
  '点击“启用监听”后自动配置并检查授权。Codex 已有授权时直接开始监听，无需重复确认；只有首次授权或回调变化时才需确认。桌面版无需另装 CLI。按提示重开应用或会话。':
    'Select Enable listening to configure and verify access automatically. Existing Codex authorization is reused; confirmation is required only the first time or after callback changes. Desktop editions do not require a separate CLI installation. Restart the app or session when prompted.',
  '发送测试邮件，然后放心离开': 'Send a test email, then step away',
  '默认过滤短于 3 分钟且耗时明确的完成事件；其他提醒以各 Agent 支持的能力为准。关闭窗口时选择“隐藏到托盘”，即可继续后台监听。':
    'Completed tasks with a known duration under three minutes are filtered by default. Other alerts depend on agent capabilities. Choose Hide to tray to keep listening in the background.',
  'ZCode 目前仅提醒任务完成；其他 Agent 能提醒哪些事件，以各自卡片上的说明为准。':
    "ZCode currently alerts on completions only. Each other agent's card says which events it alerts on.",
  明白了: 'Got it',
};

// The Codex connection wizard ("桌面版" is the catalogues', "停用" the overview's).
const codexWizard: Record<string, string> = {
  '连接 Codex': 'Connect Codex',
  'Quillmark 分别检查桌面版和 CLI。共用配置时自动复用；独立配置单独接入，不会中断已经连通的版本。':
    'Quillmark checks desktop and CLI editions separately. Shared configurations are reused automatically; independent configurations are connected separately without interrupting working editions.',
  'Codex 版本': 'Codex editions',
  // Step 01.
  回调配置已保存: 'Callback configuration saved',
  自动准备连接: 'Prepare connection automatically',
  '自动定位程序，备份并合并配置；保留你已有的其他回调。':
    'Locate the app automatically, back up and merge its configuration, and preserve other callbacks.',
  修复配置: 'Repair configuration',
  自动配置: 'Configure automatically',
  // Step 02 and manual review.
  'Codex 授权已确认': 'Codex authorization confirmed',
  '确认允许 Quillmark 接收事件': 'Allow Quillmark to receive events',
  '所需回调均已启用并获信任。Quillmark 不会替你批准 Codex 的工具操作。':
    'Required callbacks are enabled and trusted. Quillmark never approves Codex tool actions for you.',
  '这次授权只允许 Codex 执行下面的 Quillmark 本地通知回调，不会批准 Codex 的工具操作，也不会信任其他程序的回调。':
    'This authorization only allows Codex to run the local Quillmark notification callbacks below. It does not approve tool actions or trust callbacks from other programs.',
  '正在读取本次授权内容…': 'Reading authorization details…',
  重新查看授权内容: 'Review authorization again',
  '无法在此授权？使用手工审核': 'Cannot authorize here? Use manual review',
  '复制到剪贴板；在 Codex 输入界面粘贴并回车。': 'Copy it to the clipboard, then paste and submit it in Codex.',
  '打开 Codex 授权窗口': 'Open Codex authorization window',
  复制审核指令: 'Copy review command',
  // No entry: "不兼容、停用或受管理限制时，可到官方 Codex 界面检查。打开窗口会把 ".
  // The consent box.
  '会话开始：识别连接': 'Session start: detect connection',
  '会话结束：清理运行状态': 'Session end: clear runtime state',
  '提交消息：记录本轮开始时间': 'Prompt submitted: record turn start',
  '权限边界：仅观测，不发送邮件': 'Permission boundary: observe only',
  '任务完成：发送完成提醒': 'Task completed: send completion alert',
  '将执行的完整命令：': 'Full command to be executed:',
  '通知内容按你当前的隐私和邮件设置处理。取消不会保存信任；此确认内容五分钟内有效。':
    'Notification content follows your current privacy and email settings. Canceling saves no trust. This review is valid for five minutes.',
  查看本次授权的技术详情: 'View technical authorization details',
  '授权保存位置：': 'Authorization location:',
  异步: 'Async',
  同步: 'Sync',
  全部: 'All',
  同意并连接: 'Allow and connect',
  暂不授权: 'Not now',
  // No entry: "Codex：", " 秒 · matcher：", "来源：", "定义：".
  // Step 03 and the status lines.
  '已收到 Codex 事件': 'Codex event received',
  验证真实连接: 'Verify the live connection',
  '本次 Quillmark 运行期间已收到事件。邮件投递可另用“发送测试邮件”检查。':
    'An event was received during this Quillmark run. Test email delivery separately with Send test email.',
  '授权后重新打开 Codex 会话并发送一条消息，收到真实事件后会显示“已连通”。测试邮件仅检查邮件投递，不验证 Codex 连接。':
    'After authorization, reopen a Codex session and send a message. The connection is confirmed after a real event arrives. Test email checks delivery only.',
  '所选版本连接验证通过。': 'The selected edition is connected.',
  '正在检查所选版本的授权状态…': 'Checking authorization for the selected edition…',
  重新检查授权和连接: 'Check authorization and connection again',
  // No entry: "所选版本已变化，请关闭后重新选择。", the feedback lines ("授权已保存并核实。…",
  // "已取消，本次没有保存授权。", "审核指令已复制，…", "已复制 /hooks；…"), the expiry notice
  // "本次确认已过期，请重新查看授权内容。" and "Codex 授权已确认，监听已启用。请新开会话验证首次事件。".
  // Connection details.
  查看接入详情: 'View connection details',
  '检测到的 Codex：': 'Detected Codex:',
  尚未找到: 'Not found',
  '配置目录：': 'Configuration directory:',
  '待审核命令：': 'Command awaiting review:',
  配置完成后显示: 'Shown after configuration',
  启用: 'Enabled',
  已信任: 'Trusted',
  组织已管理: 'Managed by organization',
  待信任: 'Awaiting trust',
  '已变化，需重新审核': 'Changed; review required',
  未知状态: 'Unknown status',
};

// The preferences, history and account screens with their dialogs.
const preferencesHistoryAccount: Record<string, string> = {
  // Preferences: notifications and privacy.
  邮件通知: 'Email notifications',
  '通知开关只对各 Agent 已支持的能力生效。': 'Notification switches apply only to capabilities supported by each agent.',
  短任务过滤: 'Short-task filter',
  '只过滤耗时明确的“任务完成”；耗时未知时仍通知。':
    'Only completed tasks with a known duration are filtered; unknown durations are still sent.',
  不过滤: 'Do not filter',
  '1 分钟': '1 minute',
  '3 分钟': '3 minutes',
  '5 分钟': '5 minutes',
  '10 分钟': '10 minutes',
  暂停所有通知: 'Pause all notifications',
  'Hook 继续监听，但不再发送邮件。': 'Hooks keep listening, but email is paused.',
  隐私保护: 'Privacy',
  '由你决定是否允许提醒邮件包含本轮工作内容。': 'Choose whether notification emails may include content from the current turn.',
  隐藏输入和输出: 'Hide input and output',
  '开启后不上传本轮输入与输出正文；任务完成与失败仍会发送提醒邮件，但邮件仅含任务元数据，不包含本轮工作内容。':
    'When enabled, input and output text is not uploaded. Completion and failure emails are still sent, but they contain task metadata only, never the content of the turn.',
  隐藏密钥和令牌: 'Hide keys and tokens',
  '记录正文前，把看得出的密钥、令牌、私钥和网址中的密码替换为标记，它们不会离开这台电脑。':
    'Before any text is kept, recognisable keys, tokens, private keys and passwords in URLs are replaced with a marker, so they never leave this computer.',
  隐私设置已保存: 'Privacy setting saved',
  '关闭后，优先使用 Agent 的官方 Hook；Hook 未携带正文时，会从 Agent 提供的会话记录路径读取本轮可见输入与最终回复。邮件内容各最多 1500 个字符，不读取工具参数、工具结果、终端输出、源文件、Diff 或推理内容。':
    'When disabled, Quillmark prefers the Agent’s official hooks. If a hook omits content, Quillmark reads the visible input and final response for the current turn from the transcript path supplied by the Agent. Email fields are limited to 1,500 characters; tool arguments, tool results, terminal output, source files, diffs, and reasoning are not read.',
  // No entry: the save notice "通知设置已保存".
  // Preferences: system settings ("退出应用" is the frame's).
  系统设置: 'System settings',
  '把提醒留给 Quillmark，把屏幕留给你。': 'Leave the reminders to Quillmark and keep your screen for yourself.',
  界面语言: 'Interface language',
  '选择桌面应用显示的语言，自动记住你的选择。': 'Choose the desktop language. Your choice is remembered automatically.',
  简体中文: 'Simplified Chinese',
  语言已切换: 'Language changed',
  外观主题: 'Appearance',
  '切换浅色或深色样式，自动记住你的选择。': 'Switch between light and dark appearance. Your choice is remembered.',
  '深色 · Dark': 'Dark',
  '浅色 · Light': 'Light',
  主题已切换: 'Theme changed',
  开机自动启动: 'Start at login',
  '登录电脑后在后台启动。': 'Start in the background after you sign in.',
  启动设置已保存: 'Startup preference saved',
  关闭窗口时: 'When closing the window',
  '隐藏到托盘后继续监听；退出应用后停止后台运行。': 'Keep listening in the tray, or stop background activity by quitting.',
  '托盘不可用时会重新询问，不会直接隐藏窗口。': 'If the tray is unavailable, Quillmark asks again instead of hiding.',
  每次询问: 'Ask every time',
  隐藏到系统托盘: 'Hide to system tray',
  关闭方式已保存: 'Close behavior saved',
  应用更新: 'App updates',
  '正在下载安装…': 'Downloading and installing…',
  立即更新: 'Update now',
  检查更新: 'Check for updates',
  '更新已下载，Quillmark 即将自动安装并重启。': 'The update is downloaded. Quillmark will install it and restart.',
  '当前系统暂不支持应用内自动更新。': 'In-app updates are not supported on this system yet.',
  '当前已是最新版本。': 'Quillmark is up to date.',
  // Notification history.
  最近通知: 'Recent notifications',
  '显示最近 30 条事件 · 服务端保留 35 天': 'Latest 30 events · Stored on the server for 35 days',
  本地已同步: 'Local queue synced',
  登录后同步: 'Sign in to sync',
  事件与项目: 'Event & project',
  耗时: 'Duration',
  发送状态: 'Delivery status',
  时间: 'Time',
  未知: 'Unknown',
  本轮输入或最终输出不完整: 'Current input or final output is incomplete',
  等待提醒已过期: 'Attention alert expired',
  '未确认人工等待，不发送提醒': 'Human wait was not verified',
  短任务已过滤: 'Short task filtered',
  重复事件已合并: 'Duplicate merged',
  本轮权限提醒已合并: 'Permission reminder merged for this turn',
  '任务已结束，无需提醒': 'Task already finished',
  此类通知已关闭: 'Notification type disabled',
  通知已暂停: 'Notifications paused',
  等待发送: 'Queued',
  发送中: 'Sending',
  邮件服务已接收: 'Accepted by email service',
  发送失败: 'Failed',
  已过滤: 'Filtered',
  还没有需要打扰你的事: 'Nothing needs your attention yet',
  '连接 Agent 后，任务通知会出现在这里。': 'Task notifications appear here after an agent is connected.',
  '短任务会被安静地过滤，并留下记录。': 'Short tasks are quietly filtered and remain in the history.',
  '去连接 Agent': 'Connect an agent',
  // Account ("你的账号" is the frame's).
  '验证码登录，无需记住另一个密码。': 'Sign in with a verification code. No password to remember.',
  连接你的邮箱: 'Connect email',
  登录凭据由操作系统安全保存: 'Credentials are stored securely by the operating system',
  通知会发送到你的登录邮箱: 'Notifications are sent to your signed-in email',
  退出登录: 'Sign out',
  邮箱登录: 'Email sign-in',
  已连接设备: 'Connected devices',
  '同一个账号，最多连接 2 台电脑。': 'Connect up to two computers to one account.',
  本机: 'This device',
  '登录后，当前电脑会自动注册。': 'This computer is registered automatically after sign-in.',
  // The device line (" · 最近活跃 ") is a pattern rule.
  // Sign-in dialog.
  '好消息，送到你的邮箱。': 'Good news, delivered to your inbox.',
  查收你的验证码: 'Check your verification code',
  'Quillmark API 地址': 'Quillmark API URL',
  邮箱地址: 'Email address',
  发送验证码: 'Send code',
  '6 位验证码': 'Six-digit code',
  验证并登录: 'Verify and sign in',
  更换邮箱: 'Change email',
  重新发送验证码: 'Resend verification code',
  '完成邮件包含本轮输入与最终输出；始终不读取文件、工具参数或终端输出。':
    'Completion emails include the current input and final output. Files, tool arguments, and terminal output are never read.',
  // No entry: "已发送至 …，10 分钟内有效。", "…s 后重新发送" and "邮箱已连接，接下来启用你的 Agent。".
  // Sign-out and remove-device dialogs.
  '退出当前账号？': 'Sign out of this account?',
  '服务端登录凭据将撤销，本地待发送事件会清空。已安装的 Hook 保留，但不再上传事件。':
    'Server credentials will be revoked and queued local events cleared. Installed hooks remain but stop uploading events.',
  取消: 'Cancel',
  确认退出: 'Sign out',
  已安全退出账号: 'Signed out securely',
  '移除此设备？': 'Remove this device?',
  确认移除: 'Remove device',
  设备已移除: 'Device removed',
};

// Texts from the instance: agent notes, Codex states and details, and the errors of the
// instance and the service, shown as notices. Each key is the C++ text as it is sent.
const instanceMessages: Record<string, string> = {
  // Agent notes: the line on each agent's card.
  '启用后按 Codex 版本单独接入；仅通知，不审批或控制 Agent。':
    'After enabling, connect each Codex edition separately. Notification only; never approves or controls the agent.',
  '启用后重启 Claude Code 会话；仅通知，不审批或控制 Agent。':
    'After enabling, restart the Claude Code session. Notification only; never approves or controls the agent.',
  '连接后重启会话；收到真实事件后显示监听中。仅通知，不自动批准操作。':
    'Restart the session after connecting. Listening shows after a real event arrives. Notification only; never approves actions.',
  '当前仅提醒任务完成；权限请求仍可能自动放行，暂不发权限邮件。连接后新建 ZCode 会话。':
    'Completion alerts only for now; permission requests may still be auto-approved, so no permission emails are sent. Start a new ZCode session after connecting.',
  '通过官方 Harness 插件观察真实等待与轮次结束；只通知，不审批。连接后重启已安装插件的 Harness profile。':
    'Uses the official Harness plugin to observe real waits and turn endings. Notification only; never approves. After connecting, restart each Harness profile with the plugin installed.',
  '适用于 OpenCode 插件接口；完成邮件需捕捉本轮输入与最终输出。连接后重启 OpenCode，收到事件后确认连通。':
    'Uses the OpenCode plugin interface; completion emails need the current input and final output. Restart OpenCode after connecting; the connection is confirmed after an event arrives.',
  '适用于 xAI Grok Build；仅在权限界面实际等待时提醒。连接后重启会话。':
    'For xAI Grok Build. Permission alerts are sent only while a permission prompt is actually waiting. Restart the session after connecting.',
  // Agent setup failures.
  'ZCode 全局 Hooks 未启用；请先在 ZCode 检查并启用 Hooks，Quillmark 不会代为启用其他脚本':
    'ZCode global hooks are disabled. Review and enable hooks in ZCode first; Quillmark does not enable other scripts for you.',
  'DeepSeek Harness 未确认插件层；原配置已保留，请重新检测':
    'DeepSeek Harness did not confirm the plugin layer. The original configuration was kept; detect again.',
  '未找到 DeepSeek Harness 的 dsh 命令；请先安装 Harness，再点击重新检测':
    'The DeepSeek Harness dsh command was not found. Install Harness, then select Detect again.',
  'DeepSeek Harness 的插件管理需要 pnpm；请先安装 pnpm，再点击重新检测':
    'DeepSeek Harness plugin management requires pnpm. Install pnpm, then select Detect again.',
  'DeepSeek Harness 插件安装超时': 'DeepSeek Harness plugin installation timed out.',
  // Codex: connection details and consent failures.
  '当前 Codex 无法完成应用内授权，请更新 Codex 或使用手工审核。':
    'This Codex version cannot authorize in the app. Update Codex or use manual review.',
  '配置或回调已变化，请重新查看授权内容并确认。': 'The configuration or callbacks changed. Review the authorization again and confirm.',
  '本次确认已过期或已使用，请重新查看授权内容。': 'This confirmation expired or was already used. Review the authorization again.',
  'Quillmark 回调缺失或重复，请先修复配置再确认。':
    'Quillmark callbacks are missing or duplicated. Repair the configuration before confirming.',
  '部分回调已被停用；应用内授权不会重新启用，请先在 Codex 手工审核中检查。':
    'Some callbacks are disabled. In-app authorization does not re-enable them; check them in Codex manual review first.',
  '无法生成安全确认，请重试。': 'Could not create a secure confirmation. Try again.',
  'Codex 未确认授权生效，请重新检查；不要重复自动批准。':
    'Codex did not confirm the authorization. Check again instead of approving automatically again.',
  '授权请求已结束，但无法核实结果，请重新检查授权状态。':
    'The authorization request ended, but its result could not be verified. Check the authorization status again.',
  'Codex 授权操作超时或已取消。结果未确认，请重新检查后再试。':
    'Codex authorization timed out or was canceled. The result is unconfirmed; check again before retrying.',
  '暂时无法检查 Codex 授权状态，请更新 Codex 后重试。': 'Codex authorization cannot be checked right now. Update Codex and try again.',
  '检查 Codex 授权超时，请稍后重试。': 'Checking Codex authorization timed out. Try again later.',
  'Codex 回调配置无法读取，请检查配置或重新连接。':
    'The Codex callback configuration cannot be read. Check the configuration or connect again.',
  '回调配置不完整或程序路径已变化，请修复配置后继续。':
    'The callback configuration is incomplete or the program path changed. Repair the configuration to continue.',
  '部分 Quillmark 回调已在 Codex 中停用，请在官方审核窗口检查。':
    'Some Quillmark callbacks are disabled in Codex. Check them in the official review window.',
  'Codex 尚未信任 Quillmark 回调，请在接入向导中查看本次授权内容，再点击“同意并连接”。':
    'Codex does not trust the Quillmark callbacks yet. Review this authorization in the setup wizard, then select Allow and connect.',
  '当前 Codex 返回了无法识别的授权状态，请更新后重试。':
    'This Codex version returned an unrecognized authorization status. Update it and try again.',
  '授权已确认。请重新打开 Codex 会话，发送一条消息以验证连接。':
    'Authorization confirmed. Reopen a Codex session and send a message to verify the connection.',
  '授权已确认。请新开一个 Codex 会话并发送消息，验证真实连接。':
    'Authorization confirmed. Start a new Codex session and send a message to verify the live connection.',
  '未找到 Codex 程序，安装后会自动重新检测。': 'Codex was not found. It is detected again automatically after installation.',
  '未找到可用的 Codex 程序。请先打开或更新 Codex 桌面版，再重新检测。':
    'No usable Codex program was found. Open or update Codex Desktop, then detect again.',
  '请先登录并完成 Codex 自动配置。': 'Sign in and finish the automatic Codex configuration first.',
  '该 Codex 版本已变化或不再存在，请等待重新检测。': 'This Codex edition changed or no longer exists. Wait for it to be detected again.',
  '该版本已变化，请关闭后重新选择。': 'This edition changed. Close and select it again.',
  '请先在 Quillmark 中连接 Codex': 'Connect Codex in Quillmark first.',
  桌面窗口尚未就绪: 'The desktop window is not ready yet.',
  '未能打开 Codex 窗口。审核指令已复制，请在终端启动 Codex 后粘贴。':
    'Could not open the Codex window. The review command was copied; start Codex in a terminal and paste it.',
  '无法保存新版本接入位置，请检查 Quillmark 文件权限。':
    'Could not save where the new edition is connected. Check Quillmark’s file permissions.',
  '新版本自动配置未成功，请点击处理连接重试。': 'Automatic configuration of the new edition failed. Select Fix connection to try again.',
  'Codex 监听已停用，部分配置未能清理，请检查文件权限。':
    'Codex listening is disabled, but some configuration could not be removed. Check file permissions.',
  // Codex: the labels the card and the wizard's tabs make from the instance's state words.
  已连通: 'Connected',
  等待首次事件: 'Waiting for first event',
  等待授权: 'Awaiting authorization',
  需要配置: 'Setup needed',
  回调已停用: 'Callbacks disabled',
  检查未通过: 'Check failed',
  需要修复: 'Repair needed',
  找不到程序: 'Program not found',
  尚未连接: 'Not connected',
  等待验证: 'Awaiting verification',
  授权待检查: 'Authorization check pending',
  '已连通 · CLI待处理': 'Connected · CLI needs attention',
  '已连通 · 桌面版待处理': 'Connected · Desktop needs attention',
  // Account and service: the instance's own messages, then the service's.
  '请先配置 Quillmark 云端地址': 'Set the Quillmark service URL first.',
  '请先登录后启用 Agent': 'Sign in before enabling an agent.',
  '请先退出当前账号，再更改服务地址': 'Sign out before changing the service URL.',
  '系统凭据损坏，请退出并重新登录': 'Stored credentials are damaged. Sign out and sign in again.',
  云端暂时无法连接: 'The Quillmark service cannot be reached right now.',
  服务器响应过大: 'The server response is too large.',
  '云端服务暂时不可用，请稍后重试。': 'The Quillmark service is temporarily unavailable. Try again later.',
  '请求失败，请稍后重试。': 'The request failed. Try again later.',
  请先登录: 'Sign in first.',
  服务器未返回有效凭据: 'The server returned no valid credentials.',
  '登录已失效，已被云端退出，请重新登录': 'Your session expired and the service signed you out. Sign in again.',
  '请输入不含路径和凭据的 API 地址': 'Enter an API URL without a path or credentials.',
  'API 必须使用 HTTPS': 'The API must use HTTPS.',
  请输入有效的邮箱地址: 'Enter a valid email address.',
  '操作过于频繁，请稍后再试': 'Too many attempts. Try again later.',
  验证码错误或已过期: 'The verification code is incorrect or expired.',
  '验证码错误次数过多，请重新获取验证码': 'Too many incorrect codes. Request a new verification code.',
  设备信息不完整: 'Device information is incomplete.',
  通知设置无效: 'Invalid notification settings.',
  设备不存在: 'Device not found.',
  请求格式不正确: 'Invalid request format.',
  '服务器内部错误，请稍后重试': 'Internal server error. Try again later.',
  '登录已失效，请重新登录': 'Your session expired. Sign in again.',
  请求的接口不存在: 'The requested endpoint does not exist.',
  // Settings and window.
  请选择有效的窗口关闭方式: 'Choose a valid close behavior.',
  请选择隐藏到托盘或退出应用: 'Choose Hide to tray or Quit app.',
  '关闭请求已取消，请重新点击关闭按钮': 'The close request was canceled. Select the close button again.',
  '系统托盘尚不可用，请稍后重试或选择退出应用': 'The system tray is not available yet. Try again later or quit the app.',
  请选择深色或浅色主题: 'Choose the dark or light theme.',
  'Quillmark 已在运行，请从系统托盘打开': 'Quillmark is already running. Open it from the system tray.',
  // Heads of messages that wrap a cause ("无法访问系统凭据存储：…"): the cause follows in
  // English as far as it is known.
  无法访问系统凭据存储: 'Cannot access the system credential store',
  不能安全保存登录信息: 'Cannot keep the sign-in safely',
  // No entry: "主题已保存，但系统图标更新失败：…", "DeepSeek Harness 插件配置失败：…",
  // ZCode's "hooks.… 不在当前支持的配置结构中…" and the damaged-settings notice.
};

// The doctor: the panel, and the host's checks that carry no name.
const doctor: Record<string, string> = {
  '没有收到邮件？': 'No mail arrived?',
  '逐项检查从 Agent 的 Hook 到邮件的每一环，并给出处理办法。':
    "Checks each link from an agent's hook to a mail, and says what to do.",
  '正在检查…': 'Checking…',
  重新检查: 'Check again',
  开始检查: 'Run checks',
  '邮件所需的一切都已就绪。': 'Everything a mail needs is in place.',
  '以下标红的问题解决前，邮件无法送达。': 'No mail can arrive until the problems marked in red are fixed.',
  修复: 'Repair',
  'Hook 配置已修复': 'Hook configuration repaired',
  'Quillmark 正在运行，Hook 端点可以接收': 'Quillmark is running and its hook endpoint takes hooks',
  'Hook 端点没有启动': 'The hook endpoint is not running',
  'Hook 端点没有响应': 'The hook endpoint does not answer',
  '重启 Quillmark；若仍失败，按上面的原因处理': 'Restart Quillmark; if it still fails, act on the reason above',
  '未配置 Quillmark 通知服务地址': 'No Quillmark service address is set',
  '登录时填写通知服务地址（quillmark login 邮箱，或页面上的“邮箱登录”）':
    'Enter the service address when signing in (quillmark login EMAIL, or “Email sign-in” on the page)',
  'Quillmark 无法使用通知服务': 'Quillmark cannot use the notification service',
  短于最短时长的完成事件不发邮件: 'Completions shorter than the minimum duration send no mail',
  '在偏好设置中调低最短时长（quillmark prefs min_duration_seconds=0）':
    'Lower the minimum duration in Preferences (quillmark prefs min_duration_seconds=0)',
  '最近一轮没有发邮件：邮件通知已暂停': 'The last turn sent no mail: notifications are paused',
  '在偏好设置中恢复通知（quillmark prefs paused=false）': 'Resume notifications in Preferences (quillmark prefs paused=false)',
  '最近一轮没有发邮件：这类事件已关闭': 'The last turn sent no mail: this kind of event is switched off',
  '在偏好设置中打开这类事件（quillmark prefs）': 'Switch this kind of event on in Preferences (quillmark prefs)',
  '按上面的原因处理后重启 Quillmark': 'Fix the cause above, then restart Quillmark',
  登录凭据保存在仅本用户可读的文件中: 'Sign-in tokens are kept in an owner-only file',
  '无法连接 Quillmark 云端': 'Cannot reach the Quillmark service',
  '检查网络和云端地址；事件会留在本地队列，恢复后自动补发':
    'Check the network and the service address; events stay in the local queue and are sent once it is back',
  'Quillmark 云端暂不可用': 'The Quillmark service is unavailable',
  '稍后再试；事件会留在本地队列，恢复后自动补发':
    'Try again later; events stay in the local queue and are sent once it is back',
  'Quillmark 云端可以连接': 'The Quillmark service is reachable',
  // The same for a service on this computer.
  无法连接本机的通知服务: 'Cannot reach the notification service on this computer',
  '启动本机的通知服务（quillmark-server）；事件会留在本地队列，恢复后自动补发':
    'Start the notification service on this computer (quillmark-server); events stay in the local queue and are sent once it is back',
  本机的通知服务暂不可用: 'The notification service on this computer is unavailable',
  本机的通知服务可以连接: 'The notification service on this computer is reachable',
  '通知服务无法连接，未能确认账号': 'The service cannot be reached, so the account was not confirmed',
  尚未登录: 'Not signed in',
  '未登录时，Hook 产生的事件不会保存或发送': 'While signed out, events from hooks are neither kept nor sent',
  '登录账号（quillmark login 邮箱）': 'Sign in (quillmark login EMAIL)',
  账号无法使用: 'The account cannot be used',
  重新登录账号: 'Sign in again',
  已登录: 'Signed in',
  'Codex 已信任 Quillmark 的 Hook': "Codex trusts Quillmark's hooks",
  'Codex 尚未信任 Quillmark 的 Hook': "Codex has not trusted Quillmark's hooks yet",
  '在总览中打开 Codex 接入向导，确认信任': 'Open the Codex setup wizard on the overview and confirm the trust',
  'Codex 接入尚未完成': 'Codex setup is not finished',
  '在总览中打开 Codex 接入向导': 'Open the Codex setup wizard on the overview',
  '连接后需要新开会话，Agent 才会读取 Quillmark 的 Hook':
    "An agent reads Quillmark's hooks only in a session started after connecting",
  '没有已连接的 Agent': 'No agent is connected',
  '在总览中连接要提醒的 Agent': 'Connect the agents you want mail about on the overview',
  最近一次发送事件失败: 'The last event could not be sent',
  '事件会留在本地队列并自动重试；若持续失败，检查网络和账号':
    'Events stay in the local queue and are retried; if it keeps failing, check the network and the account',
  正在发送或等待重试: 'Being sent or waiting to be retried',
  本地队列没有待发送的事件: 'No events wait in the local queue',
  通知服务最近收到的事件: 'Recent events at the service',
  // The command line's own check when no instance answers.
  'Quillmark 没有运行': 'Quillmark is not running',
  '没有运行的 Quillmark 接收 Hook': 'No running Quillmark takes the hooks',
  '启动 Quillmark：quillmark --headless，或打开桌面应用': 'Start Quillmark: quillmark --headless, or open the desktop app',
};

export const DICTIONARY: Readonly<Record<string, string>> = Object.freeze({
  ...frame,
  ...catalogues,
  ...fromInstance,
  ...controls,
  ...overview,
  ...codexWizard,
  ...preferencesHistoryAccount,
  ...instanceMessages,
  ...doctor,
});
