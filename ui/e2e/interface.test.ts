// The interface as a person uses it: Chromium on the page a real headless instance serves,
// with quillmark-server and a mail server behind it. Each step goes on from the state the
// one before left (signed in, Claude connected, ...), so the steps run in order.
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { createRequire } from 'node:module';
import type { Browser, Locator, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import { launchBrowser, openPage, Product } from './harness';

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const shots = process.env.QUILLMARK_SCREENSHOTS ?? '';

let product: Product;
let browser: Browser;
let page: Page;
let errors: string[];

beforeAll(async () => {
  product = new Product();
  await product.start();
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await product?.stop();
});

afterEach(async (ctx) => {
  if (ctx.task.result?.state !== 'fail') return;
  // The reason first: a long log may be cut in the middle.
  console.log(`--- failed: ${ctx.task.name}\n${(ctx.task.result.errors ?? []).map((e) => e.message).join('\n')}`);
  console.log(product.logs());
  if (shots && page) await page.screenshot({ path: join(shots, `failed-${ctx.task.name.replace(/\W+/g, '-')}.png`) });
});

async function open(init?: { language?: string; theme?: string }) {
  if (page) await page.context().close();
  // The instance's stored theme wins over the page's storage: set both.
  if (init?.theme) await product.bridge('SetTheme', init.theme);
  ({ page, errors } = await openPage(browser, product, init));
  await page.locator('.sidebar').waitFor();
}

const nav = (label: string) => page.locator('nav').getByRole('button', { name: label });
const dialog = () => page.getByRole('dialog');
const card = (agent: string) => page.locator(`[data-agent="${agent}"]`);

// Serious and critical findings of axe-core on what the page shows now.
async function axeFindings(): Promise<string[]> {
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(axeSource);
  const result = await page.evaluate(async () => {
    const w = window as unknown as {
      axe: { run(ctx: unknown, opts: unknown): Promise<{ violations: { id: string; impact: string; nodes: { target: string[]; failureSummary: string }[] }[] }> };
    };
    return w.axe.run(document, { resultTypes: ['violations'] });
  });
  return result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id}: ${v.nodes.map((n) => `${n.target.join(' ')} (${n.failureSummary})`).join(', ')}`);
}

// Every control that can be used now is reached by Tab (inside an open dialog: its own).
async function unreachedByKeyboard(): Promise<string[]> {
  const count = await page.evaluate(() => {
    const root = document.querySelector('[role="dialog"]') ?? document.body;
    const controls = [...root.querySelectorAll<HTMLElement>('button, input, select, textarea, a[href], summary, [tabindex]')].filter(
      (e) => !(e as HTMLButtonElement).disabled && e.tabIndex >= 0 && e.checkVisibility({ visibilityProperty: true }),
    );
    controls.forEach((e, i) => e.setAttribute('data-kb', String(i)));
    return controls.length;
  });
  const seen = new Set<string>();
  for (let i = 0; i < count * 2 + 4; ++i) {
    await page.keyboard.press('Tab');
    const id = await page.evaluate(() => document.activeElement?.getAttribute('data-kb') ?? '');
    if (id) seen.add(id);
  }
  return page.evaluate((reached: string[]) => {
    const missed = [...document.querySelectorAll<HTMLElement>('[data-kb]')].filter((e) => !reached.includes(e.getAttribute('data-kb')!));
    document.querySelectorAll('[data-kb]').forEach((e) => e.removeAttribute('data-kb'));
    return missed.map((e) => e.outerHTML.slice(0, 120));
  }, [...seen]);
}

// Chinese left on an English page: every visible text with a Han character.
async function untranslated(): Promise<string[]> {
  return page.evaluate(() => {
    const out: string[] = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const text = n.textContent ?? '';
      if (/\p{Script=Han}/u.test(text) && n.parentElement?.checkVisibility()) out.push(text.trim());
    }
    return out;
  });
}

// What every view must pass: axe, the keyboard, no console errors; and its picture.
async function check(name: string, lang = 'zh', theme = 'dark') {
  await page.waitForTimeout(150); // renders after the last action
  if (shots) {
    mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: join(shots, `${name}-${lang}-${theme}.png`) });
  }
  if (lang === 'en') expect(await untranslated(), name).toEqual([]);
  expect(await axeFindings(), name).toEqual([]);
  expect(await unreachedByKeyboard(), name).toEqual([]);
  expect(errors, name).toEqual([]);
}

async function choose(select: Locator, option: string) {
  await select.click();
  await page.getByRole('option', { name: option }).click();
}

const COMBINATIONS = [
  ['zh', 'dark'],
  ['zh', 'light'],
  ['en', 'dark'],
  ['en', 'light'],
] as const;
const label = (lang: string, zh: string, en: string) => (lang === 'zh' ? zh : en);

test('a signed-out instance shows the sign-in dialog', async () => {
  // The last one stays open for the next step.
  for (const [lang, theme] of [...COMBINATIONS.slice(1), COMBINATIONS[0]]) {
    await open({ language: lang, theme });
    await nav(label(lang, '你的账号', 'Your account')).click();
    await page.getByRole('button', { name: label(lang, '邮箱登录', 'Email sign-in') }).click();
    await dialog().waitFor();
    await check('signin', lang, theme);
  }
});

test('signs in with the code from the mail', async () => {
  await page.getByLabel('邮箱地址').fill('dev@example.com');
  await page.getByRole('button', { name: '发送验证码' }).click();
  const [mail] = await product.mail(1);
  expect(mail.to).toContain('dev@example.com');
  const code = /(\d{6})/.exec(mail.subject)?.[1] ?? '';
  expect(code).toMatch(/^\d{6}$/);
  await page.getByLabel('6 位验证码').fill(code);
  await page.getByRole('button', { name: '验证并登录' }).click();
  await dialog().waitFor({ state: 'detached' });
  await expect.poll(() => page.locator('main').textContent()).toContain('dev@example.com');
  expect(errors).toEqual([]);
});

test('connects and disconnects Claude Code in its own settings file', async () => {
  await nav('总览').click();
  const claude = card('claude');
  await claude.getByRole('button', { name: '启用监听' }).click();
  await claude.getByRole('button', { name: '停用' }).waitFor();
  expect(product.file('.claude/settings.json')).toContain('quillmark-hook-claude');

  await claude.getByRole('button', { name: '停用' }).click();
  await claude.getByRole('button', { name: '启用监听' }).waitFor();
  expect(product.file('.claude/settings.json')).not.toContain('quillmark-hook-claude');

  await claude.getByRole('button', { name: '启用监听' }).click();
  await claude.getByRole('button', { name: '停用' }).waitFor();
  expect(errors).toEqual([]);
});

test('saves preferences through the service', async () => {
  await nav('偏好设置').click();
  await choose(page.getByRole('combobox', { name: '短任务过滤' }), '不过滤');
  await page.getByRole('switch', { name: '隐藏输入和输出' }).click();
  await expect.poll(() => page.getByRole('switch', { name: '隐藏输入和输出' }).getAttribute('aria-checked')).toBe('true');
  // A new page reads what was saved.
  await open();
  await nav('偏好设置').click();
  await expect.poll(() => page.getByRole('combobox', { name: '短任务过滤' }).textContent()).toContain('不过滤');
  const privacy = page.getByRole('switch', { name: '隐藏输入和输出' });
  expect(await privacy.getAttribute('aria-checked')).toBe('true');
  await privacy.click();
  await expect.poll(() => privacy.getAttribute('aria-checked')).toBe('false');
  expect(errors).toEqual([]);
});

test('the update row says this system cannot update itself', async () => {
  await nav('偏好设置').click();
  const row = page.locator('.screen-row').filter({ hasText: '应用更新' });
  // On Linux no online check is offered at all.
  await row.getByText('当前系统暂不支持应用内自动更新。').waitFor();
  expect(await row.getByRole('button', { name: '检查更新' }).isDisabled()).toBe(true);
  await check('update-unsupported');
});

test('a test mail is followed until the service has sent it', async () => {
  await nav('总览').click();
  const before = product.mails().length;
  await page.getByRole('button', { name: '发送测试邮件' }).click();
  await page.getByRole('button', { name: '正在等待测试邮件' }).waitFor();
  await product.mail(before + 1);
  await page.getByText('邮件服务已接收测试邮件，请查看收件箱。').waitFor();
  await page.getByRole('button', { name: '发送测试邮件' }).waitFor();
  expect(errors).toEqual([]);
});

test('a relayed turn appears in the history with its mail', async () => {
  const before = product.mails().length;
  product.claudeTurn('e2e-1', 'run the tests', 'All 12 tests pass.');
  const mails = await product.mail(before + 1);
  expect(mails.at(-1)!.text).toContain('All 12 tests pass.');
  await nav('通知记录').click();
  const row = page.locator('main').getByRole('row').filter({ hasText: 'shop' });
  await expect.poll(() => row.textContent(), { timeout: 20_000 }).toMatch(/任务完成.*Claude Code.*邮件服务已接收/);
  await check('activity');
});

test('the doctor finds removed hooks and mends them', async () => {
  await nav('总览').click();
  const doctor = page.locator('.doctor-section');
  await doctor.getByRole('button', { name: '开始检查' }).click();
  await doctor.getByText('邮件所需的一切都已就绪。').waitFor();
  expect(await doctor.locator('[data-check="last_hook/claude"]').textContent()).toContain('最近一次 Hook：Stop');

  product.writeFile('.claude/settings.json', '{}');
  await doctor.getByRole('button', { name: '重新检查' }).click();
  await doctor.getByText('以下标红的问题解决前，邮件无法送达。').waitFor();
  const hooks = doctor.locator('[data-check="hooks/claude"]');
  expect(await hooks.getAttribute('class')).toContain('doctor-problem');
  await hooks.scrollIntoViewIfNeeded();
  await check('doctor');
  await hooks.getByRole('button', { name: '修复' }).click();
  await page.getByText('Hook 配置已修复').waitFor();
  await doctor.getByText('邮件所需的一切都已就绪。').waitFor();
  expect(product.file('.claude/settings.json')).toContain('quillmark-hook-claude');

  // Every text of the host's checks reads in English too.
  await open({ language: 'en', theme: 'light' });
  await nav('Overview').click();
  await page.locator('.doctor-section').getByRole('button', { name: 'Run checks' }).click();
  await page.getByText('Everything a mail needs is in place.').waitFor();
  await page.locator('[data-check="outbox"]').scrollIntoViewIfNeeded();
  await check('doctor', 'en', 'light');
  await open();
});

test('the close question arrives as a host event', async () => {
  await product.bridge('CloseWindow');
  await page.getByRole('dialog', { name: '关闭应用' }).waitFor();
  await check('close');
  await page.keyboard.press('Escape');
  await dialog().waitFor({ state: 'detached' });
});

test('walks Codex through its hook trust', async () => {
  await nav('总览').click();
  await card('codex').getByRole('button', { name: '启用监听' }).click();
  const wizard = () => page.getByRole('dialog', { name: '连接 Codex' });
  await wizard().waitFor();
  expect(product.file('codex/hooks.json')).toContain('quillmark-hook-codex');
  await wizard().getByRole('button', { name: '同意并连接' }).waitFor();

  // Closed without consent, it waits on the card; each language and theme shows it.
  for (const [lang, theme] of [...COMBINATIONS.slice(1), COMBINATIONS[0]]) {
    await open({ language: lang, theme });
    await card('codex').getByRole('button', { name: label(lang, '确认授权', 'Review access') }).click();
    await page.getByRole('button', { name: label(lang, '同意并连接', 'Allow and connect') }).waitFor();
    await check('codex-consent', lang, theme);
  }

  // Once Codex says the hooks are trusted, the wizard closes itself and says so.
  await wizard().getByRole('button', { name: '同意并连接' }).click();
  await page.getByRole('status').filter({ hasText: 'Codex 授权已确认，监听已启用。' }).waitFor();
  await dialog().waitFor({ state: 'detached' });
  // The fake Codex now lists the hooks as trusted.
  expect(product.file('codex/fake-state.json')).toContain('trusted');
  await expect.poll(() => card('codex').textContent()).not.toContain('确认授权');
  await check('codex-ready');
});

test('switches language and theme', async () => {
  await open();
  await nav('偏好设置').click();
  await choose(page.getByRole('combobox', { name: '界面语言' }), 'English');
  await nav('Overview').waitFor();
  await choose(page.getByRole('combobox', { name: 'Appearance' }), 'Light');
  await expect.poll(() => page.evaluate(() => document.documentElement.getAttribute('data-theme'))).toBe('light');
  // Remembered when the page loads again.
  await page.reload();
  await nav('Overview').waitFor();
  expect(await page.evaluate(() => document.documentElement.getAttribute('data-theme'))).toBe('light');
  // And back, for the steps that follow.
  await nav('Preferences').click();
  await choose(page.getByRole('combobox', { name: 'Interface language' }), 'Simplified Chinese');
  await choose(page.getByRole('combobox', { name: '外观主题' }), '深色 · Dark');
  await expect.poll(() => page.evaluate(() => document.documentElement.getAttribute('data-theme'))).toBe('dark');
  expect(errors).toEqual([]);
});

test('another computer signs in to the same account', async () => {
  await product.signInElsewhere('dev@example.com', 'Work laptop');
});

describe.each(COMBINATIONS)('every page and dialog in %s, %s', (lang, theme) => {
  test('pages', async () => {
    await open({ language: lang, theme });
    for (const [name, zhLabel, enLabel] of [
      ['overview', '总览', 'Overview'],
      ['activity', '通知记录', 'Notifications'],
      ['settings', '偏好设置', 'Preferences'],
      ['account', '你的账号', 'Your account'],
    ]) {
      await nav(label(lang, zhLabel, enLabel)).click();
      await page.locator('main').waitFor();
      await check(name, lang, theme);
    }
  });
  // Each dialog: opened, checked, closed with Escape.
  const dialogView = async (name: string, openIt: () => Promise<unknown>) => {
    await openIt();
    await dialog().waitFor();
    await check(name, lang, theme);
    await page.keyboard.press('Escape');
    await dialog().waitFor({ state: 'detached' });
  };
  test('dialogs', async () => {
    await nav(label(lang, '总览', 'Overview')).click();
    await dialogView('guide', () => page.getByRole('button', { name: label(lang, '接入指南', 'Setup guide') }).click());
    await nav(label(lang, '你的账号', 'Your account')).click();
    await dialogView('signout', () => page.getByRole('button', { name: label(lang, '退出登录', 'Sign out') }).click());
    await dialogView('remove-device', () =>
      page.getByRole('button', { name: label(lang, '移除 Work laptop', 'Remove Work laptop') }).click(),
    );
    await dialogView('close', () => product.bridge('CloseWindow'));
  });
});

test('removes the other computer from the account', async () => {
  await open();
  await nav('你的账号').click();
  await page.getByRole('button', { name: '移除 Work laptop' }).click();
  await dialog().waitFor();
  await page.getByRole('button', { name: '确认移除' }).click();
  await dialog().waitFor({ state: 'detached' });
  await expect.poll(() => page.locator('main').textContent()).not.toContain('Work laptop');
  expect(errors).toEqual([]);
});
