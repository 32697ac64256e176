// The product on one machine for the browser tests and the page benchmark: a mail server
// (tests/smtp_sink.py), quillmark-server, a headless Quillmark instance in a home of its
// own, and Debian's Chromium driven by playwright-core. The executables come from the
// environment the build sets (see the browser test in CMakeLists.txt).
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { closeSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, readdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { chromium, type Browser, type Page } from 'playwright-core';

export function required(name: string): string {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the browser tests through ctest`);
  return value;
}

const projectDir = resolve(import.meta.dirname, '../..');

async function waitFor<T>(what: string, probe: () => T | undefined | null | false, ms = 30_000): Promise<T> {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function readText(path: string): string {
  try {
    return readFileSync(path, 'utf8');
  } catch {
    return '';
  }
}

// One decoded mail: the headers the tests look at and the text part.
export interface Mail {
  to: string;
  subject: string;
  text: string;
}

function decodeWords(header: string): string {
  return header
    .replace(/\?=\s+=\?/g, '?==?')
    .replace(/=\?UTF-8\?([BQ])\?([^?]*)\?=/gi, (_, kind: string, data: string) =>
      kind.toUpperCase() === 'B'
        ? Buffer.from(data, 'base64').toString('utf8')
        : decodeURIComponent(data.replace(/_/g, ' ').replace(/=([0-9A-F]{2})/gi, '%$1')),
    );
}

export function parseMail(raw: string): Mail {
  const split = raw.indexOf('\r\n\r\n') >= 0 ? raw.indexOf('\r\n\r\n') : raw.indexOf('\n\n');
  const head = raw.slice(0, split).replace(/\r?\n[ \t]+/g, ' ');
  const header = (name: string) =>
    decodeWords(head.split(/\r?\n/).find((l) => l.toLowerCase().startsWith(name.toLowerCase() + ':'))?.slice(name.length + 1).trim() ?? '');
  // The text part, base64 in a multipart body.
  const part = /Content-Type: text\/plain[^]*?\r?\n\r?\n([A-Za-z0-9+/=\r\n]+)/.exec(raw);
  const text = part ? Buffer.from(part[1].replace(/\s/g, ''), 'base64').toString('utf8') : '';
  return { to: header('To'), subject: header('Subject'), text };
}

export class Product {
  readonly dir = mkdtempSync(join(tmpdir(), 'quillmark-browser-'));
  readonly home = join(this.dir, 'home');
  readonly mailDir = join(this.dir, 'mail');
  readonly codexHome = join(this.home, 'codex');
  private children: ChildProcess[] = [];
  serviceUrl = '';
  url = '';
  token = '';

  // Starts the mail server, the service and the instance; with FAKE_CODEX_SERVER the
  // instance has a Codex of its own (the scripted configuration server) on its search path.
  async start(): Promise<void> {
    mkdirSync(this.mailDir, { recursive: true });
    mkdirSync(join(this.home, '.config/Quillmark'), { recursive: true });
    mkdirSync(this.codexHome, { recursive: true });
    // Claude Code is on this computer as far as detection goes: it has its folder.
    mkdirSync(join(this.home, '.claude'));
    mkdirSync(join(this.dir, 'bin'));
    if (process.env.FAKE_CODEX_SERVER) {
      symlinkSync(process.env.FAKE_CODEX_SERVER, join(this.dir, 'bin/codex'));
      writeFileSync(join(this.codexHome, 'fake-script.json'), JSON.stringify({ stateful: true }));
    }

    const sink = this.spawn('/usr/bin/python3', [join(projectDir, 'tests/smtp_sink.py'), '--dir', this.mailDir], 'sink.log', true);
    const sinkPort = await new Promise<string>((ok, fail) => {
      let out = '';
      sink.stdout!.on('data', (d: Buffer) => {
        out += d.toString();
        if (out.includes('\n')) ok(out.trim());
      });
      sink.on('exit', () => fail(new Error('smtp sink ended: ' + readText(join(this.dir, 'sink.log')))));
    });

    const serverLog = join(this.dir, 'server.log');
    this.spawn(required('QUILLMARK_SERVER_EXE'), ['--listen', '127.0.0.1:0', '--data', join(this.dir, 'data'), '--smtp', `smtp://127.0.0.1:${sinkPort}`], 'server.log');
    const port = await waitFor('quillmark-server', () => /listening on http:\/\/127\.0\.0\.1:(\d+)/.exec(readText(serverLog))?.[1]);
    this.serviceUrl = `http://127.0.0.1:${port}`;

    const device = ('b10e5e' + process.pid.toString(16) + '0'.repeat(32)).slice(0, 32);
    writeFileSync(join(this.home, '.config/Quillmark/settings.json'), JSON.stringify({ api_url: this.serviceUrl, device_uid: device }));
    await this.startInstance();
  }

  async startInstance(): Promise<void> {
    const uiFile = join(this.home, '.quillmark/run/ui.json');
    rmSync(uiFile, { force: true });
    this.spawn(required('QUILLMARK_EXE'), ['--headless'], 'instance.log');
    const ui = await waitFor('the instance', () => {
      try {
        return JSON.parse(readFileSync(uiFile, 'utf8')) as { url: string; token: string };
      } catch {
        return undefined;
      }
    });
    this.url = ui.url;
    this.token = ui.token;
  }

  env(): NodeJS.ProcessEnv {
    const env: NodeJS.ProcessEnv = {
      HOME: this.home,
      XDG_CONFIG_HOME: join(this.home, '.config'),
      CODEX_HOME: this.codexHome,
      PATH: `${join(this.dir, 'bin')}:${process.env.PATH ?? '/usr/bin:/bin'}`,
    };
    for (const name of ['DBUS_SESSION_BUS_ADDRESS', 'TMPDIR', 'LANG']) {
      if (process.env[name]) env[name] = process.env[name];
    }
    return env;
  }

  private spawn(exe: string, args: string[], log: string, pipeOut = false): ChildProcess {
    const out = join(this.dir, log);
    writeFileSync(out, '');
    const fd = openSync(out, 'a');
    const child = spawn(exe, args, { env: this.env(), stdio: ['pipe', pipeOut ? 'pipe' : fd, fd] });
    closeSync(fd);
    this.children.push(child);
    return child;
  }

  // Runs the instance's own executable (the relay, the command line) to its end.
  run(args: string[], input = ''): { status: number | null; out: string; err: string } {
    const r = spawnSync(required('QUILLMARK_EXE'), args, { env: this.env(), input, encoding: 'utf8', timeout: 60_000 });
    return { status: r.status, out: r.stdout, err: r.stderr };
  }

  // One Claude Code turn through the relay, as Claude Code runs its hooks.
  claudeTurn(session: string, prompt: string, reply: string): void {
    const base = { session_id: session, cwd: '/home/dev/src/shop', transcript_path: '', permission_mode: 'default' };
    for (const extra of [
      { hook_event_name: 'SessionStart', source: 'startup' },
      { hook_event_name: 'UserPromptSubmit', prompt },
      { hook_event_name: 'Stop', stop_hook_active: false, last_assistant_message: reply },
    ]) {
      const r = this.run(['quillmark-hook-claude'], JSON.stringify({ ...base, ...extra }));
      if (r.status !== 0 || r.out + r.err !== '') throw new Error(`relay failed: ${r.status} ${r.out}${r.err}`);
    }
  }

  // A new one-time address of the page, as `quillmark ui` prints it.
  async address(): Promise<string> {
    const response = await fetch(new URL('/address', this.url), { method: 'POST', headers: { authorization: `Bearer ${this.token}` } });
    if (!response.ok) throw new Error(`address: ${response.status} ${await response.text()}`);
    return ((await response.json()) as { url: string }).url;
  }

  // A bridge operation as the command line calls it, with the instance's token.
  async bridge(op: string, ...args: unknown[]): Promise<unknown> {
    const response = await fetch(new URL(`/bridge/${op}`, this.url), {
      method: 'POST',
      headers: { authorization: `Bearer ${this.token}`, 'content-type': 'application/json' },
      body: JSON.stringify(args),
    });
    const body = (await response.json()) as { result?: unknown; error?: string };
    if (body.error !== undefined) throw new Error(body.error);
    return body.result;
  }

  // Signs this instance in through its command line, with the code from the mail.
  async signIn(email: string): Promise<void> {
    const before = this.mails().length;
    const login = spawn(required('QUILLMARK_EXE'), ['login', email], { env: this.env(), stdio: ['pipe', 'ignore', 'pipe'] });
    let err = '';
    login.stderr!.on('data', (d: Buffer) => (err += d.toString()));
    const ended = new Promise<number | null>((ok) => login.on('exit', (code) => ok(code)));
    const code = /(\d{6})/.exec((await this.mail(before + 1)).at(-1)!.subject)?.[1];
    login.stdin!.end(`${code}\n`);
    const status = await ended;
    if (status !== 0) throw new Error(`login: ${status} ${err}`);
  }

  // Signs the address in from another computer, straight at the service: the account
  // then has a device this instance can remove. The service allows one code a minute per
  // address, so a refused request is tried again.
  async signInElsewhere(email: string, name: string): Promise<void> {
    const post = (path: string, body: unknown) =>
      fetch(new URL(path, this.serviceUrl), { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
    const before = this.mails().length;
    const deadline = Date.now() + 90_000;
    let nonce: string;
    for (;;) {
      const r = await post('/v1/auth/code', { email });
      // The code is bound to this request: verifying needs its nonce.
      if (r.ok) {
        nonce = ((await r.json()) as { nonce: string }).nonce;
        break;
      }
      if (r.status !== 429 || Date.now() > deadline) throw new Error(`code request: ${r.status} ${await r.text()}`);
      await new Promise((ok) => setTimeout(ok, 2000));
    }
    const code = /(\d{6})/.exec((await this.mail(before + 1)).at(-1)!.subject)?.[1];
    const r = await post('/v1/auth/verify', { email, code, nonce, device: { uid: 'e2e-other-device', name, os: 'linux' } });
    if (!r.ok) throw new Error(`verify: ${r.status} ${await r.text()}`);
  }

  mails(): Mail[] {
    return readdirSync(this.mailDir)
      .filter((n) => n.endsWith('.eml'))
      .sort()
      .map((n) => parseMail(readFileSync(join(this.mailDir, n), 'utf8')));
  }

  async mail(count: number): Promise<Mail[]> {
    return waitFor(`${count} mails`, () => {
      const all = this.mails();
      return all.length >= count ? all : undefined;
    });
  }

  file(path: string): string {
    return readText(join(this.home, path));
  }

  writeFile(path: string, text: string): void {
    writeFileSync(join(this.home, path), text);
  }

  exists(path: string): boolean {
    return existsSync(join(this.home, path));
  }

  logs(): string {
    return ['instance.log', 'server.log', 'sink.log'].map((n) => `--- ${n}\n${readText(join(this.dir, n))}`).join('\n');
  }

  async stop(): Promise<void> {
    const ended = this.children.map(
      (c) =>
        new Promise<void>((ok) => {
          if (c.exitCode !== null || c.signalCode !== null) return ok();
          c.on('exit', () => ok());
          c.stdin?.end();
          c.kill('SIGTERM');
        }),
    );
    await Promise.race([Promise.all(ended), new Promise((r) => setTimeout(r, 20_000))]);
    for (const c of this.children) if (c.exitCode === null) c.kill('SIGKILL');
    rmSync(this.dir, { recursive: true, force: true });
  }
}

export async function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    // The tests may run as root on a build machine, where Chromium's sandbox cannot start.
    args: ['--no-sandbox', '--lang=zh-CN', '--font-render-hinting=none'],
  });
}

// A page of the instance at the window's size, with its console errors collected.
// script: run in the page before its own, at every load.
export async function openPage(browser: Browser, product: Product, init?: { language?: string; theme?: string }, script?: () => void) {
  // Reduced motion: screenshots and axe see the settled page, never a frame of a fade.
  const context = await browser.newContext({
    viewport: { width: 1240, height: 820 },
    locale: 'zh-CN',
    timezoneId: 'UTC',
    reducedMotion: 'reduce',
  });
  const page = await context.newPage();
  const errors: string[] = [];
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  page.on('pageerror', (e) => errors.push(String(e)));
  if (init) {
    await page.addInitScript((s: { language?: string; theme?: string }) => {
      if (s.language) localStorage.setItem('quillmark.language', s.language);
      if (s.theme) localStorage.setItem('quillmark.appearance', s.theme);
    }, init);
  }
  if (script) await page.addInitScript(script);
  await page.goto(await product.address());
  return { page, errors };
}

export type { Page };
