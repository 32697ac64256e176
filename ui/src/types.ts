// What the instance answers, as far as the interface reads it. Every member is optional
// in practice (an older instance may lack one), so readers fall back to defaults.

export type EventType = 'completed' | 'failed' | 'needs_input' | 'permission_required';
export type Theme = 'dark' | 'light';
export type Language = 'zh' | 'en';
export type CloseBehavior = 'ask' | 'tray' | 'quit';

export interface Preferences {
  completed: boolean;
  failed: boolean;
  needs_input: boolean;
  permission_required: boolean;
  min_duration_seconds: number;
  privacy_mode: boolean;
  paused: boolean;
}

export interface Settings {
  api_url?: string;
  preferences?: Preferences;
  enabled?: Record<string, boolean>;
  autostart?: boolean;
  hide_secrets?: boolean;
  close_behavior?: CloseBehavior | '';
  theme?: string;
}

export interface Agent {
  id: string;
  name: string;
  detected: boolean;
  installed: boolean;
  capabilities: EventType[] | null;
  note: string;
}

// One hook as Codex reports it; the member names are Codex's own.
export interface CodexHook {
  key?: string;
  currentHash?: string;
  eventName?: string;
  command?: string;
  sourcePath?: string;
  source?: string;
  handlerType?: string;
  isManaged?: boolean;
  matcher?: string;
  async?: boolean;
  timeoutSec?: number;
  trustStatus?: string;
  enabled?: boolean;
}

export interface CodexRuntimeStatus {
  id: string;
  edition?: string;
  cli?: string;
  home?: string;
  state?: string;
  detail?: string;
  last_seen?: string;
  connection?: CodexStatus;
}

export interface CodexStatus {
  state: string;
  detail?: string;
  can_open?: boolean;
  cli?: string;
  command?: string;
  runtime_id?: string;
  hooks?: CodexHook[] | null;
  runtimes?: CodexRuntimeStatus[] | null;
}

// A prepared trust decision for Codex's hooks, confirmed or cancelled by its token.
export interface CodexConsent {
  token: string;
  expires_at?: string;
  cli?: string;
  command?: string;
  config_path?: string;
  hooks?: CodexHook[] | null;
}

export interface Snapshot {
  version: string;
  os: string;
  native: boolean;
  logged_in: boolean;
  // Where the sign-in tokens are kept while no keyring answers; empty otherwise.
  credentials_notice?: string;
  queued: number;
  error: string;
  notice: string;
  notice_error: boolean;
  tray_ready: boolean;
  codex_connection: CodexStatus;
  codex_human_attention: { source: string; state: string; reason: string };
  settings: Settings;
  last_seen: Record<string, string>;
  agents: Agent[];
}

export interface DiagnosisCheck {
  id: string;
  agent: string;
  state: 'ok' | 'warning' | 'problem';
  title: string;
  detail: string;
  action: string;
  repair: boolean;
}

export interface Diagnosis {
  ok: boolean;
  checks: DiagnosisCheck[];
  events: HistoryEvent[];
}

export interface Device {
  id: string;
  name: string;
  os: string;
  last_seen_at?: string;
}

export interface Account {
  user?: { email?: string };
  preferences?: Preferences;
  usage?: { daily?: number };
  devices?: Device[];
  current_device_id?: string;
}

export interface HistoryEvent {
  event_id: string;
  event_type: string;
  project?: string;
  agent?: string;
  duration_seconds?: number;
  status?: string;
  reason?: string;
  finished_at?: string;
}

export interface History {
  events?: HistoryEvent[] | null;
}

export interface CloseState {
  requested: boolean;
  tray_ready: boolean;
}

export interface Release {
  supported?: boolean;
  available?: boolean;
  version?: string;
}

export interface NotificationStatus {
  status?: string;
  // The folder the service wrote the mail into, when it writes no mail out.
  maildir?: string;
}
