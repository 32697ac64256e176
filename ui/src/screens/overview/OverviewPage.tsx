import {
  ArrowRight,
  Bell,
  Check,
  ChevronRight,
  CircleCheck,
  CircleX,
  Clock,
  LoaderCircle,
  Lock,
  Mail,
  MessageCircle,
  RefreshCw,
  Send,
  ShieldCheck,
  Terminal,
} from 'lucide-preact';
import { EVENT_TYPES } from '../../catalogue';
import { Switch } from '../../controls/Switch';
import { useFrame } from '../../frame/context';
import type { EventType } from '../../types';
import { currentPreferences, savePreference } from '../preferences';
import { redetect, sendTestMail } from './actions';
import { AgentCard } from './AgentCard';
import { DoctorSection } from './Doctor';
import { codexSummary } from './codex';
import { footerMinutes, listeningCount, mailCanCome } from './model';
import './overview.css';

const EVENT_ICONS: Record<EventType, typeof CircleCheck> = {
  completed: CircleCheck,
  failed: CircleX,
  needs_input: MessageCircle,
  permission_required: Lock,
};

function Hero() {
  const frame = useFrame();
  const { snapshot, busy, pendingTest } = frame;
  const signedIn = snapshot.logged_in;
  const waiting = busy === 'test' || pendingTest !== '';
  const Icon = waiting ? LoaderCircle : signedIn ? Send : Mail;
  const label = !signedIn ? '连接邮箱，开始使用' : pendingTest ? '正在等待测试邮件' : '发送测试邮件';
  return (
    <section class="hero">
      <div class="hero-text">
        <p class="hero-kicker">
          <span class="kicker-dot" aria-hidden="true" /> YOUR TIME, BACK.
        </p>
        <h2 class="hero-heading">
          <span>你去忙，</span>
          <span>完成了</span>
          <span class="accent">叫你。</span>
        </h2>
        <p class="hero-lines">
          <span>离开屏幕也没关系。</span>
          <span>Agent 完成任务或需要你时，一封邮件就够了。</span>
        </p>
        <button
          type="button"
          class="button primary hero-button"
          disabled={busy !== '' || pendingTest !== ''}
          onClick={() => (signedIn ? sendTestMail(frame) : frame.openDialog({ kind: 'login' }))}
        >
          <Icon size={16} aria-hidden="true" class={waiting ? 'spin' : undefined} />
          <span>{label}</span>
          <ArrowRight size={15} aria-hidden="true" />
        </button>
        <p class="hero-foot">
          <ShieldCheck size={14} aria-hidden="true" />
          <span>完成邮件包含本轮输入与最终输出 · 不读取文件</span>
        </p>
      </div>
      <HeroPicture healthy={mailCanCome(snapshot)} />
    </section>
  );
}

// An ornament: a bell on a tile inside orbit rings, with a terminal and a letter passing by;
// the tile's check mark only while mail can come.
function HeroPicture({ healthy }: { healthy: boolean }) {
  return (
    <div class="hero-picture" aria-hidden="true">
      <div class="orbit orbit-1" />
      <div class="orbit orbit-2" />
      <div class="orbit orbit-3" />
      <span class="orbit-dot dot-a" />
      <span class="orbit-dot dot-b" />
      <div class="hero-tile">
        <Bell size={46} strokeWidth={1.6} />
        {healthy && (
          <span class="hero-tile-badge">
            <Check size={14} strokeWidth={3} />
          </span>
        )}
      </div>
      <span class="hero-float float-terminal">
        <Terminal size={18} />
      </span>
      <span class="hero-float float-mail">
        <Mail size={18} />
      </span>
      <p class="hero-caption">
        <span class="kicker-dot" /> A gentle nudge. Then back to life.
      </p>
    </div>
  );
}

function StatusTiles() {
  const { snapshot, account } = useFrame();
  const agents = snapshot.agents ?? [];
  const daily = account ? (account.usage?.daily ?? '—') : '—';
  return (
    <section class="stat-tiles" role="group" aria-label="运行状态">
      <div class="stat-tile">
        <p class="stat-label">正在监听</p>
        <p class="stat-value">
          <span class="stat-number" data-stat="listening">
            {listeningCount(snapshot)}
          </span>
          <small>/ {agents.length} Agents</small>
        </p>
        <div class={mailCanCome(snapshot) ? 'stat-bars' : 'stat-bars stat-bars-idle'} aria-hidden="true">
          {[0, 1, 2, 3, 4, 5].map((i) => (
            <span key={i} class={`ov-bar ov-bar-${i}`} />
          ))}
        </div>
      </div>
      <div class="stat-tile">
        <p class="stat-label">近 24 小时通知</p>
        <p class="stat-value">
          <span class="stat-number" data-stat="daily">
            {daily}
          </span>
          <small>封</small>
        </p>
        <p class="stat-detail">含待发送</p>
      </div>
    </section>
  );
}

function AgentsSection() {
  const frame = useFrame();
  const { snapshot, busy } = frame;
  const agents = snapshot.agents ?? [];
  const summary = codexSummary(snapshot);
  const detecting = busy === 'detect';
  return (
    <section class="overview-section agents-section">
      <div class="ov-section-head">
        <div>
          <h2 class="ov-section-title">
            <span>连接你的 Agents</span>
            <span class="ov-count-pill">{String(agents.length).padStart(2, '0')}</span>
          </h2>
          <p class="ov-section-sub">启用监听，收到真实事件后确认状态。</p>
        </div>
        <button
          type="button"
          class="ov-text-button"
          title="安装或更新 Agent 后，点击重新检测"
          disabled={busy !== ''}
          onClick={() => redetect(frame)}
        >
          <RefreshCw size={14} aria-hidden="true" class={detecting ? 'spin' : undefined} />
          <span>{detecting ? '正在检测…' : '重新检测'}</span>
        </button>
      </div>
      <div class="agent-grid">
        {agents.map((a) => (
          <AgentCard key={a.id} agent={a} summary={summary} />
        ))}
      </div>
    </section>
  );
}

function NotificationSection() {
  const frame = useFrame();
  const { snapshot, account, busy } = frame;
  const preferences = currentPreferences(snapshot, account);
  const filtered = (preferences.min_duration_seconds ?? 0) > 0;
  return (
    <section class="overview-section notify-section">
      <div class="ov-section-head">
        <div>
          <h2 class="ov-section-title">重要的事，别错过</h2>
          <p class="ov-section-sub">开关只对各 Agent 已支持的能力生效。</p>
        </div>
        <button type="button" class="ov-text-button" onClick={() => frame.setPage('settings')}>
          <span>全部设置</span>
          <ArrowRight size={14} aria-hidden="true" />
        </button>
      </div>
      <div class="event-choices">
        {EVENT_TYPES.map((t) => {
          const Icon = EVENT_ICONS[t.key];
          return (
            <div class="event-choice" key={t.key} data-event={t.key}>
              <span class={`event-icon ov-tone-${t.tone}`}>
                <Icon size={17} aria-hidden="true" />
              </span>
              <span class="event-label">{t.label}</span>
              <Switch
                checked={Boolean(preferences[t.key])}
                label={t.label}
                disabled={busy !== ''}
                onChange={(next) => savePreference(frame, t.key, next)}
              />
            </div>
          );
        })}
      </div>
      <div class="notify-footer">
        <Clock size={15} aria-hidden="true" class="footer-clock" />
        <p class="footer-text">
          {/* One text for the first piece, so English reads "…under 1.5 minutes " as a whole.
              Without a minimum nothing is "shorter": every completion is mailed. */}
          {filtered ? (
            <>
              <span>{`短于 ${footerMinutes(preferences)} 分钟的完成事件`}</span>
              <span>自动过滤</span>
            </>
          ) : (
            <span>所有完成事件都会通知</span>
          )}
          <span>；失败及请求以各 Agent 支持的能力为准</span>
        </p>
        <button type="button" class="ov-text-button" onClick={() => frame.setPage('settings')}>
          <span>调整策略</span>
          <ChevronRight size={14} aria-hidden="true" />
        </button>
      </div>
    </section>
  );
}

export function OverviewPage() {
  return (
    <div class="overview">
      <Hero />
      <StatusTiles />
      <AgentsSection />
      <NotificationSection />
      <DoctorSection />
    </div>
  );
}
