// The browser-only preview: the page opened outside Quillmark (the dev server, or any
// build with ?preview). It renders from a sample snapshot; everything else is refused.
import { DEFAULT_PREFERENCES } from './catalogue';
import type { Diagnosis, EventType, Snapshot, Theme } from './types';
import { writeStored } from './storage';

export const PREVIEW_ERROR = '请在 Quillmark 桌面应用中完成此操作。';

const ALL: EventType[] = ['completed', 'failed', 'needs_input', 'permission_required'];
const WATCH_NOTE = '在桌面应用中检测；连接后重启会话，收到真实事件后显示监听中。';

export function sampleSnapshot(theme: Theme): Snapshot {
  const agent = (id: string, name: string, capabilities: EventType[], note: string) => ({
    id,
    name,
    detected: false,
    installed: false,
    capabilities,
    note,
  });
  return {
    version: '0.1.4',
    os: 'browser',
    native: false,
    logged_in: false,
    queued: 0,
    error: '',
    notice: '',
    notice_error: false,
    tray_ready: false,
    codex_connection: {
      state: 'not_found',
      detail: '请在桌面应用中检测 Codex。',
      can_open: false,
      hooks: [],
    },
    codex_human_attention: {
      source: 'codex_desktop',
      state: 'unsupported',
      reason: 'desktop_live_session_unavailable',
    },
    settings: {
      api_url: '',
      preferences: { ...DEFAULT_PREFERENCES },
      enabled: {},
      autostart: false,
      close_behavior: 'ask',
      theme,
    },
    last_seen: {},
    agents: [
      agent('codex', 'Codex', ALL, '启用后按 Codex 版本单独接入；仅通知，不审批或控制 Agent。'),
      agent('claude', 'Claude Code', ALL, '在桌面应用中自动检测，并安全合并已有 Hook 配置。'),
      agent('opencode', 'OpenCode', ALL, WATCH_NOTE),
      agent('zcode', 'ZCode', ['completed'], '当前仅支持任务完成，暂不发送可能自动放行的权限请求。'),
      agent('grok', 'Grok', ['completed', 'failed', 'permission_required'], WATCH_NOTE),
      agent('droid', 'Droid', ['completed', 'needs_input', 'permission_required'], WATCH_NOTE),
      agent('deepseek', 'DeepSeek Harness', ALL, '通过 Harness 官方插件事件识别真实等待与轮次完成；只通知，不审批。'),
    ],
  };
}

export interface PreviewStart {
  page?: string;
  closeRequest?: boolean;
}

// Query parameters that only the preview honours, so a screenshot or a designer can open
// it in a given state: lang=en|zh and theme=light|dark (written to storage as the settings
// would), page=<page> and close (the close dialog as the window's close button opens it).
export function applyPreviewParameters(search: string): PreviewStart {
  const params = new URLSearchParams(search);
  const lang = params.get('lang');
  if (lang === 'zh' || lang === 'en') writeStored('quillmark.language', lang);
  const theme = params.get('theme');
  if (theme === 'light' || theme === 'dark') writeStored('quillmark.appearance', theme);
  return { page: params.get('page') ?? undefined, closeRequest: params.has('close') };
}

// What the doctor finds on a machine where Claude Code's hooks were removed.
export function sampleDiagnosis(): Diagnosis {
  const check = (id: string, agent: string, state: 'ok' | 'warning' | 'problem', title: string, detail = '', action = '') => ({
    id,
    agent,
    state,
    title,
    detail,
    action,
    repair: id === 'hooks' && state === 'problem',
  });
  return {
    ok: false,
    checks: [
      check('endpoint', '', 'ok', 'Quillmark 正在运行，Hook 端点可以接收', '127.0.0.1:41733'),
      check('service', '', 'ok', 'Quillmark 云端可以连接', 'https://quillmark.example'),
      check('account', '', 'ok', '已登录', 'dev@example.com'),
      check('hooks', 'claude', 'problem', 'Claude Code 的配置中没有 Quillmark 的 Hook', '~/.claude/settings.json',
        '修复：重新连接 Claude Code（quillmark connect claude）'),
      check('executable', 'claude', 'ok', 'Claude Code 的 Hook 调用的程序存在', '/usr/bin/quillmark'),
      check('last_hook', 'claude', 'warning', '本次启动后尚未收到 Claude Code 的 Hook',
        '连接后需要新开会话，Agent 才会读取 Quillmark 的 Hook', '在 Claude Code 中新开一个会话并完成一轮对话'),
      check('outbox', '', 'ok', '本地队列没有待发送的事件'),
    ],
    events: [],
  };
}
