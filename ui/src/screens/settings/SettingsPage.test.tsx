import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { act, fireEvent, screen, within } from '@testing-library/preact';
import { DEFAULT_PREFERENCES } from '../../catalogue';
import { installTranslator, resetTranslator } from '../../i18n/translator';
import { previewTransport, setTransport } from '../../transport';
import type { Release } from '../../types';
import { fakeInstance, renderPage, settle, signedIn, snapshot, type Handler } from '../../test-harness';

beforeEach(() => resetTranslator());
afterEach(() => {
  resetTranslator();
  setTransport(previewTransport('dark'));
});

const combobox = (name: string) => screen.getByRole('combobox', { name }) as HTMLButtonElement;
const switchOf = (name: string) => screen.getByRole('switch', { name }) as HTMLButtonElement;
const notice = () => screen.queryByRole('status')?.textContent ?? screen.queryByRole('alert')?.textContent ?? '';

async function choose(select: string, option: string) {
  fireEvent.click(combobox(select));
  // The translator sees the options once they are drawn.
  await settle();
  fireEvent.click(screen.getByRole('option', { name: option }));
  await settle();
}

describe('notification preferences', () => {
  it.each([
    ['the completed switch', () => fireEvent.click(switchOf('任务完成')), { completed: false }],
    ['the pause switch', () => fireEvent.click(switchOf('暂停所有通知')), { paused: true }],
    ['the privacy switch', () => fireEvent.click(switchOf('隐藏输入和输出')), { privacy_mode: true }],
    ['the short-task select', () => choose('短任务过滤', '5 分钟'), { min_duration_seconds: 300 }],
  ])('%s saves the whole record with one key changed', async (_, act, changed) => {
    // The account's copy wins over the snapshot's.
    const account = { ...DEFAULT_PREFERENCES, needs_input: false };
    const f = fakeInstance({ ...signedIn({ preferences: account }), SavePreferences: () => undefined });
    await renderPage('settings');
    expect(switchOf('等待输入').getAttribute('aria-checked')).toBe('false');
    await act();
    await settle();
    expect(f.argsOf('SavePreferences')).toEqual([[{ ...account, ...changed }]]);
    expect(notice()).toContain('通知设置已保存');
  });

  it('opens the sign-in dialog instead of saving without an account', async () => {
    const f = fakeInstance({ Snapshot: () => snapshot() });
    await renderPage('settings');
    fireEvent.click(switchOf('执行失败'));
    await settle();
    expect(screen.getByRole('heading', { name: '好消息，送到你的邮箱。' })).toBeTruthy();
    expect(f.count('SavePreferences')).toBe(0);
    expect(switchOf('执行失败').getAttribute('aria-checked')).toBe('true');
  });

  it('shows the short-task choice of the stored minimum', async () => {
    fakeInstance({ Snapshot: () => snapshot({}, { preferences: { ...DEFAULT_PREFERENCES, min_duration_seconds: 600 } }) });
    await renderPage('settings');
    expect(combobox('短任务过滤').textContent).toBe('10 分钟');
  });
});

describe('system settings', () => {
  it.each([
    [false, ['隐藏到托盘后继续监听；退出应用后停止后台运行。', '托盘不可用时会重新询问，不会直接隐藏窗口。']],
    [true, ['隐藏到托盘后继续监听；退出应用后停止后台运行。']],
  ])('with tray_ready %s the close row reads %j, and "tray" is saved all the same', async (trayReady, lines) => {
    const f = fakeInstance({ Snapshot: () => snapshot({ tray_ready: trayReady }, { close_behavior: '' }), SetCloseBehavior: () => undefined });
    await renderPage('settings');
    const row = combobox('关闭窗口时').closest('.screen-row') as HTMLElement;
    expect(Array.from(row.querySelectorAll('.row-line')).map((p) => p.textContent)).toEqual(lines);
    // An empty setting shows "ask".
    expect(combobox('关闭窗口时').textContent).toBe('每次询问');
    await choose('关闭窗口时', '隐藏到系统托盘');
    expect(f.argsOf('SetCloseBehavior')).toEqual([['tray']]);
    expect(notice()).toContain('关闭方式已保存');
  });

  it('the theme select sets the theme on the instance and on the page', async () => {
    let stored = 'dark';
    const f = fakeInstance({
      Snapshot: () => snapshot({}, { theme: stored }),
      SetTheme: (theme) => void (stored = theme as string),
    });
    await renderPage('settings');
    expect(combobox('外观主题').textContent).toBe('深色 · Dark');
    await choose('外观主题', '浅色 · Light');
    expect(f.argsOf('SetTheme')).toEqual([['light']]);
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
    expect(combobox('外观主题').textContent).toBe('浅色 · Light');
    expect(notice()).toContain('主题已切换');
  });

  it('a refused start-at-login change leaves the switch as stored', async () => {
    const f = fakeInstance({ Snapshot: () => snapshot(), SetAutostart: () => Promise.reject(new Error('无法写入启动项')) });
    await renderPage('settings');
    fireEvent.click(switchOf('开机自动启动'));
    await settle();
    expect(f.argsOf('SetAutostart')).toEqual([[true]]);
    expect(notice()).toContain('无法写入启动项');
    expect(switchOf('开机自动启动').getAttribute('aria-checked')).toBe('false');
  });

  it('the secrets switch is on unless the instance stores it off, and saves through the instance', async () => {
    let stored: boolean | undefined;
    const f = fakeInstance({
      Snapshot: () => snapshot({}, stored === undefined ? {} : { hide_secrets: stored }),
      SetHideSecrets: (on) => void (stored = on as boolean),
    });
    await renderPage('settings');
    expect(switchOf('隐藏密钥和令牌').getAttribute('aria-checked')).toBe('true');
    fireEvent.click(switchOf('隐藏密钥和令牌'));
    await settle();
    expect(f.argsOf('SetHideSecrets')).toEqual([[false]]);
    expect(notice()).toContain('隐私设置已保存');
    expect(switchOf('隐藏密钥和令牌').getAttribute('aria-checked')).toBe('false');
  });

  it('the language select switches the page at once and tells the instance', async () => {
    const f = fakeInstance({ Snapshot: () => snapshot(), SetLanguage: () => undefined });
    installTranslator('zh');
    await renderPage('settings');
    await choose('界面语言', 'English');
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Preferences');
    expect(combobox('Interface language').textContent).toBe('English');
    expect(notice()).toContain('Language changed');
    expect(localStorage.getItem('quillmark.language')).toBe('en');
    await choose('Interface language', 'Simplified Chinese');
    expect(notice()).toContain('语言已切换');
    expect(f.argsOf('SetLanguage')).toEqual([['en'], ['zh']]);
  });
});

describe('language in a browser', () => {
  it('is kept by the instance', async () => {
    const f = fakeInstance({ Snapshot: () => snapshot(), SetLanguage: () => undefined }, 'http');
    installTranslator('zh');
    await renderPage('settings');
    await choose('界面语言', 'English');
    expect(f.argsOf('SetLanguage')).toEqual([['en']]);
  });
});

describe('update row', () => {
  const updateButton = () => screen.getByRole('button', { name: /检查更新|立即更新|正在下载安装…/ }) as HTMLButtonElement;
  const updateLines = () => Array.from(updateButton().closest('.screen-row')!.querySelectorAll('.row-line')).map((l) => l.textContent);
  const updateLine = () => updateLines()[0];

  it('offers no online check on Linux, which updates through its packages', async () => {
    const f = fakeInstance({ Snapshot: () => snapshot({ os: 'linux' }) });
    await renderPage('settings');
    expect(updateButton().disabled).toBe(true);
    expect(updateLines().join('\n')).toBe('当前版本 v0.1.4\n当前系统暂不支持应用内自动更新。');
    fireEvent.click(updateButton());
    await settle();
    expect(f.count('CheckForUpdate')).toBe(0);
  });

  it('is disabled outside the desktop host', async () => {
    fakeInstance({ Snapshot: () => snapshot({ native: false }) });
    await renderPage('settings');
    expect(updateButton().disabled).toBe(true);
    expect(updateLine()).toBe('当前版本 v0.1.4，可在线检查并覆盖更新。');
  });

  it.each<[string, Handler, string, boolean, string, string]>([
    // answer, notice, error, then the row's line and button
    ['unsupported', () => ({ supported: false }), '当前系统暂不支持应用内自动更新。', true, '当前版本 v0.1.4\n当前系统暂不支持应用内自动更新。', '检查更新'],
    ['up to date', () => ({ supported: true, available: false }), '当前已是最新版本。', false, '当前版本 v0.1.4，可在线检查并覆盖更新。', '检查更新'],
    ['available', () => ({ supported: true, available: true, version: '0.2.0' }), '发现新版本 v0.2.0。', false, '发现新版本 v0.2.0，下载后自动安装并重启。', '立即更新'],
    ['failing', () => Promise.reject(new Error('无法连接更新服务器')), '无法连接更新服务器', true, '当前版本 v0.1.4，可在线检查并覆盖更新。', '检查更新'],
  ])('a check that finds it %s', async (name, answer, text, error, line, label) => {
    let reply!: () => void;
    const f = fakeInstance({
      Snapshot: () => snapshot(),
      CheckForUpdate: () => new Promise((r) => (reply = () => r(answer()))),
    });
    await renderPage('settings');
    fireEvent.click(updateButton());
    await settle();
    // Everything waits while it checks, and the button's icon spins.
    expect(updateButton().disabled).toBe(true);
    expect(updateButton().querySelector('.spin')).not.toBeNull();
    expect(switchOf('开机自动启动').disabled).toBe(true);
    await act(async () => reply());
    await settle();
    expect(screen.getByRole(error ? 'alert' : 'status').textContent).toContain(text);
    expect(updateLines().join('\n')).toBe(line);
    expect(updateButton().textContent).toBe(label);
    // A host that cannot update itself is not asked again.
    expect(updateButton().disabled).toBe(name === 'unsupported');
    expect(updateButton().classList.contains('primary')).toBe(label === '立即更新');
    // No refresh follows an update check.
    expect(f.count('Snapshot')).toBe(1);
  });

  it.each<[string, Handler, boolean]>([
    ['succeeds', () => undefined, true],
    ['fails', () => Promise.reject(new Error('下载校验失败')), false],
  ])('an install that %s', async (_, install, staysBusy) => {
    const release: Release = { supported: true, available: true, version: '0.2.0' };
    const f = fakeInstance({ Snapshot: () => snapshot(), CheckForUpdate: () => release, InstallUpdate: install });
    await renderPage('settings');
    fireEvent.click(updateButton());
    await settle();
    fireEvent.click(updateButton());
    await settle();
    expect(f.count('InstallUpdate')).toBe(1);
    const page = document.querySelector('.page') as HTMLElement;
    const controls = within(page).getAllByRole('button').concat(within(page).getAllByRole('switch'), within(page).getAllByRole('combobox'));
    expect(controls.length).toBeGreaterThan(10);
    if (staysBusy) {
      expect(notice()).toContain('更新已下载，Quillmark 即将自动安装并重启。');
      expect(updateButton().textContent).toBe('正在下载安装…');
      expect(controls.filter((c) => !(c as HTMLButtonElement).disabled)).toEqual([]);
      // Later refreshes do not wake the page up again.
      fireEvent.click(screen.getByRole('button', { name: '通知记录' }));
      fireEvent.click(screen.getByRole('button', { name: '偏好设置' }));
      expect(screen.getAllByRole('switch').every((s) => (s as HTMLButtonElement).disabled)).toBe(true);
    } else {
      expect(screen.getByRole('alert').textContent).toContain('下载校验失败');
      expect(updateButton().textContent).toBe('立即更新');
      expect(updateButton().disabled).toBe(false);
    }
  });
});
