// The browser-only preview: the page opened outside Quillmark (the dev server, or any
// build with ?preview). It renders from a sample snapshot; everything else is refused.
import { DEFAULT_PREFERENCES } from './catalogue';
import type { EventType, Snapshot, Theme } from './types';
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
