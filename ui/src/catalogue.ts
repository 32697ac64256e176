// Constants that every screen shares: the agents as the interface presents them, the
// event types in toggle order, and the preferences used until the instance supplies some.
import type { EventType, Preferences } from './types';

export type EditionKind = 'desktop' | 'cli';

export interface AgentInfo {
  name: string;
  maker: string;
  editions: { kind: EditionKind; label: string }[];
  restartHint: string;
}

export const AGENT_IDS = ['codex', 'claude', 'opencode', 'zcode', 'grok', 'droid', 'deepseek'] as const;

export const AGENTS: Record<string, AgentInfo> = {
  codex: {
    name: 'Codex',
    maker: 'OpenAI',
    editions: [
      { kind: 'desktop', label: '桌面版' },
      { kind: 'cli', label: 'CLI' },
    ],
    restartHint: '请按接入向导开启新会话',
  },
  claude: {
    name: 'Claude Code',
    maker: 'Anthropic',
    editions: [
      { kind: 'desktop', label: '桌面版 Code' },
      { kind: 'cli', label: 'CLI' },
    ],
    restartHint: '请重新开启 Claude Code CLI 或桌面版 Code 本地会话',
  },
  opencode: {
    name: 'OpenCode',
    maker: 'Anomaly',
    editions: [
      { kind: 'desktop', label: '桌面版' },
      { kind: 'cli', label: 'CLI' },
    ],
    restartHint: '请退出并重开 OpenCode 桌面应用或 CLI',
  },
  zcode: {
    name: 'ZCode',
    maker: 'Z.ai',
    editions: [{ kind: 'desktop', label: '桌面版' }],
    restartHint: '请在 ZCode 桌面应用中新建会话',
  },
  grok: {
    name: 'Grok',
    maker: 'xAI · Grok Build',
    editions: [{ kind: 'cli', label: 'CLI · Grok Build' }],
    restartHint: '请重新开启 Grok Build CLI 会话',
  },
  droid: {
    name: 'Droid',
    maker: 'Factory',
    editions: [
      { kind: 'cli', label: 'CLI' },
      { kind: 'desktop', label: '桌面版' },
    ],
    restartHint: '请重新开启 Droid CLI 会话',
  },
  deepseek: {
    name: 'DeepSeek Harness',
    maker: 'DeepSeek',
    editions: [
      { kind: 'desktop', label: 'Web UI · web' },
      { kind: 'cli', label: 'CLI · Profiles' },
    ],
    restartHint: '请重启已安装 Quillmark 插件的 DeepSeek Harness profile',
  },
};

export type Tone = 'green' | 'red' | 'blue' | 'amber';

export interface EventTypeInfo {
  key: EventType;
  label: string;
  detail: string;
  tone: Tone;
}

// Icons are chosen by the screens: circle with check, circle with cross, speech bubble, padlock.
export const EVENT_TYPES: EventTypeInfo[] = [
  { key: 'completed', label: '任务完成', detail: '完成一个任务，及时告诉你', tone: 'green' },
  { key: 'failed', label: '执行失败', detail: '运行中断时，第一时间提醒', tone: 'red' },
  { key: 'needs_input', label: '等待输入', detail: '需要你的回答，不再空等', tone: 'blue' },
  { key: 'permission_required', label: '权限请求', detail: '需要授权时，通知你回来', tone: 'amber' },
];

export const DEFAULT_PREFERENCES: Preferences = {
  completed: true,
  failed: true,
  needs_input: true,
  permission_required: true,
  min_duration_seconds: 180,
  privacy_mode: false,
  paused: false,
};
