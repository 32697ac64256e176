import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, screen, within } from '@testing-library/preact';
import { resetTranslator } from '../../i18n/translator';
import { previewTransport, setTransport } from '../../transport';
import { fakeInstance, renderPage, settle, snapshot, type Handler } from '../../test-harness';

beforeEach(() => {
  resetTranslator();
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
});
afterEach(() => {
  vi.useRealTimers();
  resetTranslator();
  setTransport(previewTransport('dark'));
});

const dialog = () => screen.getByRole('dialog');
const inDialog = () => within(dialog());
const field = (name: string) => inDialog().getByLabelText(name) as HTMLInputElement;
const button = (name: string | RegExp) => inDialog().getByRole('button', { name }) as HTMLButtonElement;
const heading = () => inDialog().getByRole('heading').textContent;

function type(input: HTMLInputElement, value: string) {
  input.value = value;
  fireEvent.input(input);
}

function paste(input: HTMLInputElement, text: string) {
  input.focus();
  input.setSelectionRange(input.value.length, input.value.length);
  fireEvent.paste(input, { clipboardData: { getData: () => text } });
}

async function seconds(n: number) {
  await act(async () => void vi.advanceTimersByTime(n * 1000));
}

// Opens the sign-in dialog from the account page against an instance with these answers.
async function openLogin(apiUrl: string, handlers: Record<string, Handler> = {}) {
  const f = fakeInstance({ Snapshot: () => snapshot({}, { api_url: apiUrl }), SendCode: () => undefined, ...handlers });
  await renderPage('account');
  fireEvent.click(screen.getByRole('button', { name: '邮箱登录' }));
  return f;
}

async function sendCode(email = 'ada@example.com') {
  type(field('邮箱地址'), email);
  fireEvent.click(button('发送验证码'));
  await settle();
}

describe('sign-in dialog, e-mail step', () => {
  it('asks for the service address when none is stored and saves it before sending', async () => {
    const f = await openLogin('', { SetAPIURL: () => undefined });
    expect(heading()).toBe('好消息，送到你的邮箱。');
    expect(inDialog().getByText('A CONNECTION THAT COUNTS.')).toBeTruthy();
    const api = field('Quillmark API 地址');
    expect(document.activeElement).toBe(api);
    expect([api.type, api.required, api.value]).toEqual(['url', true, '']);
    const email = field('邮箱地址');
    expect([email.type, email.required, email.maxLength, email.autocomplete]).toEqual(['email', true, 254, 'email']);
    type(api, 'https://notify.example.org');
    await sendCode();
    expect(f.calls.filter(([op]) => op === 'SetAPIURL' || op === 'SendCode')).toEqual([
      ['SetAPIURL', ['https://notify.example.org']],
      ['SendCode', ['ada@example.com']],
    ]);
    expect(heading()).toBe('查收你的验证码');
    expect(inDialog().getByText('已发送至 ada@example.com，10 分钟内有效。')).toBeTruthy();
    expect(document.activeElement).toBe(field('6 位验证码'));
  });

  it('with a stored address shows no address field and never saves one', async () => {
    const f = await openLogin('https://notify.example.org', { SetAPIURL: () => undefined });
    expect(inDialog().queryByLabelText('Quillmark API 地址')).toBeNull();
    expect(document.activeElement).toBe(field('邮箱地址'));
    await sendCode();
    expect(f.count('SetAPIURL')).toBe(0);
    expect(f.argsOf('SendCode')).toEqual([['ada@example.com']]);
  });

  it.each<[string, Record<string, Handler>]>([
    ['the address is refused', { SetAPIURL: () => Promise.reject(new Error('服务地址无效')) }],
    ['the code cannot be sent', { SetAPIURL: () => undefined, SendCode: () => Promise.reject('暂不支持临时邮箱，请使用常用邮箱') }],
  ])('stays on the e-mail step with the error when %s', async (_, handlers) => {
    await openLogin('', handlers);
    type(field('Quillmark API 地址'), 'https://notify.example.org');
    await sendCode();
    expect(heading()).toBe('好消息，送到你的邮箱。');
    expect(screen.getByRole('alert').textContent).toMatch(/服务地址无效|暂不支持临时邮箱/);
    expect(button('发送验证码').disabled).toBe(false);
  });

  it('shows a spinner and takes no second send while one is pending', async () => {
    let answer!: () => void;
    const f = await openLogin('https://a.example', { SendCode: () => new Promise<void>((r) => (answer = r)) });
    await sendCode();
    expect(button('发送验证码').disabled).toBe(true);
    expect(button('发送验证码').querySelector('.spin')).not.toBeNull();
    fireEvent.submit(button('发送验证码').form!);
    await act(async () => answer());
    await settle();
    expect(f.count('SendCode')).toBe(1);
    expect(heading()).toBe('查收你的验证码');
  });
});

describe('sign-in dialog, code step', () => {
  it('keeps only digits, typed or pasted, and verifies six of them', async () => {
    await openLogin('https://a.example');
    await sendCode();
    const code = field('6 位验证码');
    expect([code.inputMode, code.pattern, code.placeholder, code.maxLength, code.autocomplete]).toEqual([
      'numeric',
      '[0-9]{6}',
      '000000',
      6,
      'one-time-code',
    ]);
    const verify = () => button('验证并登录');
    expect(verify().disabled).toBe(true);
    type(code, '1a2-3');
    expect(code.value).toBe('123');
    expect(verify().disabled).toBe(true);
    type(code, '');
    paste(code, '12 34-56');
    expect(code.value).toBe('123456');
    expect(verify().disabled).toBe(false);
    paste(code, '7');
    expect(code.value).toBe('1234567');
    expect(verify().disabled).toBe(true);
  });

  it('counts down to a resend, which sends again', async () => {
    const f = await openLogin('https://a.example');
    await sendCode();
    await seconds(1);
    expect(button(/s 后重新发送$/).textContent).toBe('59s 后重新发送');
    expect(button(/s 后重新发送$/).disabled).toBe(true);
    await seconds(58);
    expect(button(/s 后重新发送$/).textContent).toBe('1s 后重新发送');
    await seconds(1);
    const resend = button('重新发送验证码');
    expect(resend.disabled).toBe(false);
    fireEvent.click(resend);
    await settle();
    expect(f.argsOf('SendCode')).toEqual([['ada@example.com'], ['ada@example.com']]);
    expect(button(/s 后重新发送$/).textContent).toBe('60s 后重新发送');
  });

  it('goes back to the e-mail step keeping the address, while the countdown runs on', async () => {
    await openLogin('https://a.example');
    await sendCode();
    fireEvent.click(button('更换邮箱'));
    expect(heading()).toBe('好消息，送到你的邮箱。');
    expect(field('邮箱地址').value).toBe('ada@example.com');
    expect(document.activeElement).toBe(field('邮箱地址'));
    await seconds(10);
    type(field('邮箱地址'), 'grace@example.com');
    fireEvent.click(button('发送验证码'));
    await settle();
    expect(inDialog().getByText('已发送至 grace@example.com，10 分钟内有效。')).toBeTruthy();
  });

  it('signs in: closes, refreshes and says so', async () => {
    let loggedIn = false;
    const f = await openLogin('https://a.example', {
      Snapshot: () => snapshot({ logged_in: loggedIn }, { api_url: 'https://a.example' }),
      Account: () => ({ user: { email: 'ada@example.com' } }),
      History: () => ({ events: [] }),
      VerifyCode: () => void (loggedIn = true),
    });
    await sendCode();
    paste(field('6 位验证码'), '123456');
    fireEvent.click(button('验证并登录'));
    await settle();
    expect(f.argsOf('VerifyCode')).toEqual([['ada@example.com', '123456']]);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.getByRole('status').textContent).toContain('邮箱已连接，接下来启用你的 Agent。');
    expect(screen.getByRole('heading', { name: 'ada@example.com' })).toBeTruthy();
  });

  it('stays on the code step with the error when the code is wrong', async () => {
    await openLogin('https://a.example', { VerifyCode: () => Promise.reject(new Error('验证码错误或已过期')) });
    await sendCode();
    paste(field('6 位验证码'), '000000');
    fireEvent.click(button('验证并登录'));
    await settle();
    expect(screen.getByRole('alert').textContent).toContain('验证码错误或已过期');
    expect(heading()).toBe('查收你的验证码');
    expect(button('验证并登录').disabled).toBe(false);
  });

  it('starts afresh when opened again', async () => {
    await openLogin('https://a.example');
    await sendCode();
    fireEvent.click(inDialog().getByRole('button', { name: '关闭对话框' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: '邮箱登录' }));
    expect(heading()).toBe('好消息，送到你的邮箱。');
    expect(field('邮箱地址').value).toBe('');
  });
});
