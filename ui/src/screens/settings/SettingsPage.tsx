import { Bell, Clock, FingerprintPattern, KeyRound, Languages, Monitor, Moon, Pause, Play, Shield, Sun } from 'lucide-preact';
import { EVENT_TYPES } from '../../catalogue';
import { call } from '../../transport';
import { useFrame } from '../../frame/context';
import { Select } from '../../controls/Select';
import { Switch } from '../../controls/Switch';
import { Tag } from '../../controls/Tag';
import type { CloseBehavior, Language, Theme } from '../../types';
import { EVENT_ICONS, InfoNote, Panel, Row } from '../panel';
import { currentPreferences, savePreference } from '../preferences';
import { UpdateRow } from './UpdateRow';
import './settings.css';

export const SHORT_TASK_CHOICES = [
  { value: '0', label: '不过滤' },
  { value: '60', label: '1 分钟' },
  { value: '180', label: '3 分钟' },
  { value: '300', label: '5 分钟' },
  { value: '600', label: '10 分钟' },
];

const LANGUAGES = [
  { value: 'zh', label: '简体中文' },
  { value: 'en', label: 'English' },
];

const THEMES = [
  { value: 'dark', label: '深色 · Dark' },
  { value: 'light', label: '浅色 · Light' },
];

const CLOSE_BEHAVIORS = [
  { value: 'ask', label: '每次询问' },
  { value: 'tray', label: '隐藏到系统托盘' },
  { value: 'quit', label: '退出应用' },
];

function NotificationsPanel() {
  const frame = useFrame();
  const prefs = currentPreferences(frame.snapshot, frame.account);
  const idle = frame.busy === '';
  return (
    <Panel icon={Bell} title="邮件通知" sub="通知开关只对各 Agent 已支持的能力生效。" tag={<Tag>Email only</Tag>}>
      {EVENT_TYPES.map((type) => (
        <Row key={type.key} icon={EVENT_ICONS[type.key]} tone={type.tone} title={type.label} lines={[type.detail]}>
          <Switch
            label={type.label}
            checked={prefs[type.key]}
            disabled={!idle}
            onChange={(next) => savePreference(frame, type.key, next)}
          />
        </Row>
      ))}
      <Row icon={Clock} title="短任务过滤" lines={['只过滤耗时明确的“任务完成”；耗时未知时仍通知。']}>
        <Select
          label="短任务过滤"
          value={String(prefs.min_duration_seconds)}
          options={SHORT_TASK_CHOICES}
          disabled={!idle}
          onChange={(v) => savePreference(frame, 'min_duration_seconds', Number(v))}
        />
      </Row>
      <Row icon={Pause} title="暂停所有通知" lines={['Hook 继续监听，但不再发送邮件。']}>
        <Switch
          label="暂停所有通知"
          checked={prefs.paused}
          disabled={!idle}
          onChange={(next) => savePreference(frame, 'paused', next)}
        />
      </Row>
    </Panel>
  );
}

function PrivacyPanel() {
  const frame = useFrame();
  const prefs = currentPreferences(frame.snapshot, frame.account);
  const settings = frame.snapshot.settings ?? {};
  return (
    <Panel icon={Shield} title="隐私保护" sub="由你决定是否允许提醒邮件包含本轮工作内容。">
      <Row
        icon={FingerprintPattern}
        title="隐藏输入和输出"
        lines={['开启后不上传本轮输入与输出正文；任务完成与失败仍会发送提醒邮件，但邮件仅含任务元数据，不包含本轮工作内容。']}
      >
        <Switch
          label="隐藏输入和输出"
          checked={prefs.privacy_mode}
          disabled={frame.busy !== ''}
          onChange={(next) => savePreference(frame, 'privacy_mode', next)}
        />
      </Row>
      <InfoNote>
        关闭后，优先使用 Agent 的官方 Hook；Hook 未携带正文时，会从 Agent 提供的会话记录路径读取本轮可见输入与最终回复。邮件内容各最多 1500 个字符，不读取工具参数、工具结果、终端输出、源文件、Diff 或推理内容。
      </InfoNote>
      <Row icon={KeyRound} title="隐藏密钥和令牌" lines={['记录正文前，把看得出的密钥、令牌、私钥和网址中的密码替换为标记，它们不会离开这台电脑。']}>
        <Switch
          label="隐藏密钥和令牌"
          checked={settings.hide_secrets !== false}
          disabled={frame.busy !== ''}
          onChange={(next) => void frame.run('hideSecrets', () => call('SetHideSecrets', next), '隐私设置已保存')}
        />
      </Row>
    </Panel>
  );
}

function SystemPanel() {
  const frame = useFrame();
  const { snapshot, busy } = frame;
  const idle = busy === '';
  const settings = snapshot.settings ?? {};

  const changeLanguage = (value: string) => {
    const language = value as Language;
    frame.setLanguage(language);
    frame.notify(language === 'en' ? 'Language changed' : '语言已切换');
  };
  const changeTheme = (value: string) => {
    const theme = value as Theme;
    void frame.run(
      'theme',
      async () => {
        await call('SetTheme', theme);
        frame.setTheme(theme);
      },
      '主题已切换',
    );
  };
  const closeLines = ['隐藏到托盘后继续监听；退出应用后停止后台运行。'];
  if (!snapshot.tray_ready) closeLines.push('托盘不可用时会重新询问，不会直接隐藏窗口。');

  return (
    <Panel icon={Monitor} title="系统设置" sub="把提醒留给 Quillmark，把屏幕留给你。">
      <Row icon={Languages} title="界面语言" lines={['选择桌面应用显示的语言，自动记住你的选择。']}>
        <Select
          id="interface-language"
          label="界面语言"
          value={frame.language}
          options={LANGUAGES}
          disabled={!idle}
          onChange={changeLanguage}
        />
      </Row>
      <Row icon={frame.theme === 'light' ? Sun : Moon} title="外观主题" lines={['切换浅色或深色样式，自动记住你的选择。']}>
        <Select
          id="appearance-theme"
          label="外观主题"
          value={frame.theme}
          options={THEMES}
          disabled={!idle}
          onChange={changeTheme}
        />
      </Row>
      <Row icon={Play} title="开机自动启动" lines={['登录电脑后在后台启动。']}>
        <Switch
          label="开机自动启动"
          checked={Boolean(settings.autostart)}
          disabled={!idle}
          onChange={(next) => void frame.run('autostart', () => call('SetAutostart', next), '启动设置已保存')}
        />
      </Row>
      <Row icon={Moon} title="关闭窗口时" lines={closeLines}>
        <Select
          id="close-behavior"
          label="关闭窗口时"
          value={settings.close_behavior || 'ask'}
          options={CLOSE_BEHAVIORS}
          disabled={!idle}
          onChange={(v) =>
            void frame.run('closeBehavior', () => call('SetCloseBehavior', v as CloseBehavior), '关闭方式已保存')
          }
        />
      </Row>
      <UpdateRow />
    </Panel>
  );
}

export function SettingsPage() {
  return (
    <div class="screen-stack settings-page">
      <NotificationsPanel />
      <PrivacyPanel />
      <SystemPanel />
    </div>
  );
}
