import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { fireEvent, screen, within } from '@testing-library/preact';
import { installTranslator, resetTranslator } from '../../i18n/translator';
import { previewTransport, setTransport } from '../../transport';
import type { Device } from '../../types';
import { fakeInstance, renderPage, settle, signedIn, snapshot } from '../../test-harness';

beforeEach(() => resetTranslator());
afterEach(() => {
  resetTranslator();
  setTransport(previewTransport('dark'));
});

const DEVICES: Device[] = [
  { id: 'd1', name: 'Ada 的台式机', os: 'windows', last_seen_at: '2025-03-04T05:06:00Z' },
  { id: 'd2', name: 'Build box', os: 'linux' },
];

const devicesPanel = () => screen.getByRole('heading', { name: '已连接设备' }).closest('section') as HTMLElement;
const dialog = () => screen.queryByRole('dialog');

describe('account page', () => {
  it('without an account invites to sign in and counts no devices', async () => {
    fakeInstance({ Snapshot: () => snapshot() });
    await renderPage('account');
    expect(screen.getByRole('heading', { name: '连接你的邮箱' })).toBeTruthy();
    expect(screen.getByText('通知会发送到你的登录邮箱')).toBeTruthy();
    expect(within(devicesPanel()).getByText('0 / 2')).toBeTruthy();
    expect(within(devicesPanel()).getByText('登录后，当前电脑会自动注册。')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '邮箱登录' }));
    expect(within(dialog()!).getByRole('heading', { name: '好消息，送到你的邮箱。' })).toBeTruthy();
  });

  it('lists the devices; only the others can be removed', async () => {
    fakeInstance(signedIn({ devices: DEVICES, current_device_id: 'd1' }));
    await renderPage('account');
    expect(screen.getByRole('heading', { name: 'ada@example.com' })).toBeTruthy();
    expect(screen.getByText('登录凭据由操作系统安全保存')).toBeTruthy();
    expect(within(devicesPanel()).getByText('2 / 2')).toBeTruthy();
    const [own, other] = Array.from(devicesPanel().querySelectorAll<HTMLElement>('.screen-row'));
    expect(within(own!).getByText('本机')).toBeTruthy();
    expect(within(own!).queryByRole('button')).toBeNull();
    expect(own!.querySelector('.row-line')!.textContent).toBe('windows · 最近活跃 03/04 05:06');
    expect(within(other!).queryByText('本机')).toBeNull();
    expect(other!.querySelector('.row-line')!.textContent).toBe('linux · 最近活跃 —');
    expect(within(other!).getByRole('button', { name: '移除 Build box' })).toBeTruthy();
  });

  it('says where the tokens are while no keyring answers', async () => {
    const notice = '登录凭据保存在 /h/.config/Quillmark/private/tokens.json（仅本用户可读），因为没有系统密钥环应答：no bus';
    fakeInstance({ ...signedIn(), Snapshot: () => snapshot({ logged_in: true, credentials_notice: notice }) });
    await renderPage('account');
    expect(screen.getByText(notice)).toBeTruthy();
    expect(screen.queryByText('登录凭据由操作系统安全保存')).toBeNull();
  });

  it('names the remove buttons in English by the pattern', async () => {
    fakeInstance(signedIn({ devices: DEVICES, current_device_id: 'd1' }));
    installTranslator('en');
    await renderPage('account');
    await settle();
    expect(screen.getByRole('button', { name: 'Remove Build box' })).toBeTruthy();
    expect(screen.getByText('This device')).toBeTruthy();
  });
});

describe('remove-device dialog', () => {
  async function open(handlers: Record<string, () => unknown>) {
    const f = fakeInstance({ ...signedIn({ devices: DEVICES, current_device_id: 'd1' }), ...handlers });
    await renderPage('account');
    fireEvent.click(screen.getByRole('button', { name: '移除 Build box' }));
    expect(within(dialog()!).getByRole('heading', { name: '移除此设备？' })).toBeTruthy();
    expect(within(dialog()!).getByText('Build box 将退出登录，无法继续上传通知事件。')).toBeTruthy();
    return f;
  }

  it('removes the device by its id and closes', async () => {
    const f = await open({ RemoveDevice: () => undefined });
    fireEvent.click(within(dialog()!).getByRole('button', { name: '确认移除' }));
    await settle();
    expect(f.argsOf('RemoveDevice')).toEqual([['d2']]);
    expect(screen.getByRole('status').textContent).toContain('设备已移除');
    expect(dialog()).toBeNull();
  });

  it('stays open with the error when the removal fails, and cancel closes it', async () => {
    await open({ RemoveDevice: () => Promise.reject(new Error('设备不存在')) });
    fireEvent.click(within(dialog()!).getByRole('button', { name: '确认移除' }));
    await settle();
    expect(screen.getByRole('alert').textContent).toContain('设备不存在');
    fireEvent.click(within(dialog()!).getByRole('button', { name: '取消' }));
    expect(dialog()).toBeNull();
  });

  it('cannot be confirmed twice or closed while the removal runs', async () => {
    let answer!: () => void;
    const f = await open({ RemoveDevice: () => new Promise<void>((r) => (answer = r)) });
    const confirm = within(dialog()!).getByRole('button', { name: '确认移除' }) as HTMLButtonElement;
    fireEvent.click(confirm);
    await settle();
    expect(confirm.disabled).toBe(true);
    fireEvent.click(confirm);
    fireEvent.keyDown(dialog()!, { key: 'Escape' });
    expect(dialog()).not.toBeNull();
    answer();
    await settle();
    expect(f.count('RemoveDevice')).toBe(1);
    expect(dialog()).toBeNull();
  });
});

describe('sign-out dialog', () => {
  it('signs out, clears the account and closes', async () => {
    let loggedIn = true;
    const f = fakeInstance({
      ...signedIn({ devices: DEVICES, current_device_id: 'd1' }),
      Snapshot: () => snapshot({ logged_in: loggedIn }),
      Logout: () => void (loggedIn = false),
    });
    await renderPage('account');
    fireEvent.click(screen.getByRole('button', { name: '退出登录' }));
    expect(within(dialog()!).getByRole('heading', { name: '退出当前账号？' })).toBeTruthy();
    fireEvent.click(within(dialog()!).getByRole('button', { name: '确认退出' }));
    await settle();
    expect(f.count('Logout')).toBe(1);
    expect(screen.getByRole('status').textContent).toContain('已安全退出账号');
    expect(dialog()).toBeNull();
    expect(screen.getByRole('heading', { name: '连接你的邮箱' })).toBeTruthy();
    expect(within(devicesPanel()).getByText('0 / 2')).toBeTruthy();
  });

  it('in a browser, signs out only once the signed-in address is typed', async () => {
    const f = fakeInstance({ ...signedIn(), Logout: () => undefined }, 'http');
    await renderPage('account');
    fireEvent.click(screen.getByRole('button', { name: '退出登录' }));
    const confirm = () => within(dialog()!).getByRole('button', { name: '确认退出' }) as HTMLButtonElement;
    const field = within(dialog()!).getByLabelText('输入当前登录的邮箱以确认');
    for (const [typed, enabled] of [
      ['', false],
      ['ada@example.co', false],
      [' Ada@Example.com ', true],
    ] as const) {
      fireEvent.input(field, { target: { value: typed } });
      expect(confirm().disabled, typed).toBe(!enabled);
    }
    fireEvent.click(confirm());
    await settle();
    expect(f.count('Logout')).toBe(1);
  });

  it('stays open with the error when signing out fails', async () => {
    fakeInstance({ ...signedIn(), Logout: () => Promise.reject(new Error('服务暂不可用')) });
    await renderPage('account');
    fireEvent.click(screen.getByRole('button', { name: '退出登录' }));
    fireEvent.click(within(dialog()!).getByRole('button', { name: '确认退出' }));
    await settle();
    expect(screen.getByRole('alert').textContent).toContain('服务暂不可用');
    expect(within(dialog()!).getByRole('button', { name: '确认退出' })).toBeTruthy();
  });
});
