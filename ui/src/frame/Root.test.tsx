import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { act, fireEvent, render, screen, within } from '@testing-library/preact';
import { sampleSnapshot } from '../preview';
import { previewTransport, setTransport } from '../transport';
import { installTranslator, resetTranslator, setLanguage } from '../i18n/translator';
import type { Snapshot } from '../types';
import { Root } from './Root';
import { fakeInstance } from '../test-harness';

const snapshot = (over: Partial<Snapshot> = {}): Snapshot => ({ ...sampleSnapshot('dark'), ...over });

async function settle() {
  await act(async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  });
}

beforeEach(() => resetTranslator());
afterEach(() => {
  resetTranslator();
  setTransport(previewTransport('dark'));
});

describe('frame', () => {
  it('shows the loading screen until the first snapshot, then the overview', async () => {
    let answer!: (s: Snapshot) => void;
    fakeInstance({ Snapshot: () => new Promise((r) => (answer = r)) });
    render(<Root />);
    expect(screen.getByText('正在连接 Quillmark…')).toBeTruthy();
    answer(snapshot());
    await settle();
    expect(screen.queryByText('正在连接 Quillmark…')).toBeNull();
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('总览.');
    expect(screen.getByRole('navigation', { name: '主导航' })).toBeTruthy();
  });

  it('switches pages from the navigation and the avatar, and draws window buttons except on darwin', async () => {
    const f = fakeInstance({ Snapshot: () => snapshot({ os: 'darwin' }) });
    render(<Root />);
    await settle();
    expect(screen.queryByRole('group', { name: '窗口控制' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: '偏好设置' }));
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('偏好设置');
    expect(screen.getByRole('button', { name: '偏好设置' }).getAttribute('aria-current')).toBe('page');
    // No account: the avatar opens the sign-in dialog.
    fireEvent.click(screen.getByRole('button', { name: '登录账号' }));
    expect(screen.getByRole('dialog')).toBeTruthy();
    expect(f.count('Snapshot')).toBe(1);
  });

  it('shows the queue badge only while signed in', async () => {
    let signedIn = false;
    fakeInstance({
      Snapshot: () => snapshot({ logged_in: signedIn, queued: 3 }),
      Account: () => ({ user: { email: 'ada@example.com' } }),
      History: () => ({ events: [] }),
    });
    render(<Root />);
    await settle();
    const entry = () => screen.getByRole('button', { name: /通知记录/ });
    expect(entry().textContent).toBe('通知记录');
    signedIn = true;
    fireEvent.click(screen.getByRole('button', { name: '刷新状态' }));
    await settle();
    expect(entry().textContent).toBe('通知记录3');
    expect(screen.getByRole('button', { name: 'ada@example.com' }).textContent).toBe('A');
  });

  it('runs the refresh button as one action: a second click meanwhile does nothing', async () => {
    let answer: ((s: Snapshot) => void) | null = null;
    const f = fakeInstance({
      Snapshot: () => (f.count('Snapshot') === 1 ? snapshot() : new Promise((r) => (answer = r))),
    });
    render(<Root />);
    await settle();
    const button = screen.getByRole('button', { name: '刷新状态' }) as HTMLButtonElement;
    fireEvent.click(button);
    await settle();
    expect(button.disabled).toBe(true);
    expect(button.querySelector('.spin')).not.toBeNull();
    fireEvent.click(button);
    await settle();
    expect(f.count('Snapshot')).toBe(2);
    await act(async () => answer!(snapshot()));
    await settle();
    expect(button.disabled).toBe(false);
    expect(button.querySelector('.spin')).toBeNull();
  });

  it('draws no window buttons in a browser', async () => {
    fakeInstance({ Snapshot: () => snapshot() }, 'http');
    render(<Root />);
    await settle();
    expect(screen.queryByRole('group', { name: '窗口控制' })).toBeNull();
    expect(screen.queryByRole('button', { name: '关闭窗口' })).toBeNull();
  });

  it('shows a failed window close as an error notice, announced as an alert', async () => {
    fakeInstance({ Snapshot: () => snapshot(), CloseWindow: () => Promise.reject('窗口暂时无法关闭') });
    render(<Root />);
    await settle();
    fireEvent.click(screen.getByRole('button', { name: '关闭窗口' }));
    await settle();
    expect(screen.getByRole('alert').textContent).toContain('窗口暂时无法关闭');
    fireEvent.click(screen.getByRole('button', { name: '关闭提示' }));
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it.each([
    ['the snapshot', { Snapshot: () => snapshot({ settings: { ...sampleSnapshot('dark').settings, theme: 'light' } }) }],
    ['the instance', { Snapshot: () => snapshot({ settings: { ...sampleSnapshot('dark').settings, theme: '' } }), GetTheme: () => 'light' }],
  ])('follows the theme of %s', async (_, handlers) => {
    fakeInstance(handlers);
    render(<Root />);
    await settle();
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
    expect(localStorage.getItem('quillmark.appearance')).toBe('light');
  });

  it('draws in English once the language changes, and back', async () => {
    fakeInstance({ Snapshot: () => snapshot() });
    installTranslator('zh');
    render(<Root />);
    await settle();
    act(() => void setLanguage('en'));
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Overview.');
    expect(screen.getByRole('button', { name: 'Refresh status' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Notifications' }));
    await settle();
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Notifications');
    act(() => void setLanguage('zh'));
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('通知记录');
  });
});

describe('close dialog', () => {
  function closeDialog() {
    return screen.getByRole('dialog', { name: '关闭应用' });
  }

  it('opens on the host event; its tray button follows tray_ready from the snapshots', async () => {
    let trayReady = false;
    const f = fakeInstance({
      Snapshot: () => snapshot({ tray_ready: trayReady }),
      ResolveClose: () => undefined,
    });
    render(<Root />);
    await settle();
    act(() => f.hostEvents['quillmark:close-requested']!({ requested: true, tray_ready: false }));
    const tray = () => within(closeDialog()).getByRole('button', { name: '隐藏到托盘' }) as HTMLButtonElement;
    expect(tray().disabled).toBe(true);
    expect(within(closeDialog()).getByText('系统托盘暂不可用，请稍后重试或选择退出应用。')).toBeTruthy();

    trayReady = true;
    // The close dialog lies above the page, so the refresh is asked for as the timer would.
    fireEvent.click(screen.getByRole('button', { name: '刷新状态', hidden: true }));
    await settle();
    expect(tray().disabled).toBe(false);
    expect(within(closeDialog()).queryByText('系统托盘暂不可用，请稍后重试或选择退出应用。')).toBeNull();

    fireEvent.click(within(closeDialog()).getByRole('checkbox'));
    fireEvent.click(tray());
    await settle();
    expect(f.calls).toContainEqual(['ResolveClose', ['tray', true]]);
    expect(screen.queryByRole('dialog', { name: '关闭应用' })).toBeNull();
  });

  it('keeps the dialog open with the error when the choice fails', async () => {
    fakeInstance({
      Snapshot: () => snapshot(),
      GetCloseState: () => ({ requested: true, tray_ready: true }),
      ResolveClose: () => Promise.reject(new Error('设置保存失败')),
    });
    render(<Root />);
    await settle();
    fireEvent.click(within(closeDialog()).getByRole('button', { name: '退出应用' }));
    await settle();
    expect(screen.getByRole('alert').textContent).toContain('设置保存失败');
    expect(closeDialog()).toBeTruthy();
  });

  it('is cancelled by Escape, and lies above the root dialog, which it leaves inert', async () => {
    const f = fakeInstance({ Snapshot: () => snapshot(), CancelClose: () => undefined });
    render(<Root />);
    await settle();
    fireEvent.click(screen.getByRole('button', { name: '接入指南' }));
    act(() => f.hostEvents['quillmark:close-requested']!({ requested: true, tray_ready: true }));
    const rootDialog = screen.getByRole('dialog', { name: 'Quillmark 设置', hidden: true });
    expect(rootDialog.closest('[inert]')).not.toBeNull();
    fireEvent.keyDown(closeDialog(), { key: 'Escape' });
    await settle();
    expect(f.count('CancelClose')).toBe(1);
    expect(screen.queryByRole('dialog', { name: '关闭应用' })).toBeNull();
    expect(screen.getByRole('dialog', { name: 'Quillmark 设置' }).closest('[inert]')).toBeNull();
  });

  it('its link cancels, closes the root dialog and opens the preferences page', async () => {
    const f = fakeInstance({ Snapshot: () => snapshot(), CancelClose: () => undefined });
    render(<Root />);
    await settle();
    fireEvent.click(screen.getByRole('button', { name: '接入指南' }));
    act(() => f.hostEvents['quillmark:close-requested']!({ requested: true, tray_ready: true }));
    fireEvent.click(within(closeDialog()).getByRole('button', { name: '偏好设置 → 系统设置' }));
    await settle();
    expect(f.count('CancelClose')).toBe(1);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('偏好设置');
  });
});

