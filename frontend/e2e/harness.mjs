// Shared pieces of the end-to-end runs: a scratch folder, the S3 peer, the executable on the
// browser bridge, Chromium, numbered screenshots per step, and calls to the bridge from the test.
// A run exits 0 when every step passed, 1 otherwise, 77 when there is no executable to run.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const SKIP = 77;
const repo = join(dirname(fileURLToPath(import.meta.url)), '..', '..');

/** Waits for the first line of `child`'s output that matches `re`; rejects on exit or after `ms`. */
function waitForLine(child, re, ms, what) {
  let log = '';
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${what}: no start line within ${ms} ms\n${log.slice(-3000)}`)), ms);
    const onData = (chunk) => {
      log += chunk;
      const m = re.exec(log);
      if (m) {
        clearTimeout(timer);
        resolve(m);
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', (c) => (log += c));
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${what} exited with ${code}\n${log.slice(-3000)}`));
    });
  });
}

async function stopGroup(child, ms = 10_000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((r) => child.once('exit', r));
  const signal = (sig) => {
    try {
      process.kill(-child.pid, sig);
    } catch {
      // Already gone.
    }
  };
  signal('SIGTERM');
  const timer = setTimeout(() => signal('SIGKILL'), ms);
  await exited;
  clearTimeout(timer);
}

export class Run {
  constructor(name) {
    this.name = name;
    this.exe = process.env.VELDANA_EXE;
    this.out = join(process.env.VELDANA_E2E_OUT ?? join(process.cwd(), 'frontend-e2e'), name);
    this.scratch = mkdtempSync(join(tmpdir(), `veldana-${name}-`));
    this.results = [];
    this.children = [];
    this.password = 'e2e-' + Math.random().toString(36).slice(2, 12);
    this.username = 'kestrane';
    this.bucket = 'veldana-e2e';
    mkdirSync(this.out, { recursive: true });
  }

  path(...parts) {
    return join(this.scratch, ...parts);
  }

  /**
   * The S3 peer on a free port, readable without a signature through its public form; on `port`
   * and the same data when it is started again after stopS3().
   */
  async startS3(port = 0) {
    const child = spawn(join(repo, 'tests', 'peers', 's3', 'start'), [
      '--port', String(port), '--data', this.path('s3'), '--bucket', this.bucket,
      '--access-key', 'e2e-access', '--secret-key', 'e2e-secret-key',
    ], { detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
    this.children.push(child);
    const m = await waitForLine(child, /\{"port":\s*(\d+)\}/, 30_000, 'S3 peer');
    this.s3 = { child, port: Number(m[1]), endpoint: `http://127.0.0.1:${m[1]}` };
    return this.s3;
  }

  /** Stops the S3 peer, as an outage of the object store; startS3(this.s3.port) brings it back. */
  async stopS3() {
    await stopGroup(this.s3.child);
  }

  /** Calls one of the S3 peer's test hooks (tests/peers/s3_peer.js); resolves with its JSON answer, if any. */
  async s3Hook(hook, method = 'GET') {
    const res = await fetch(`${this.s3.endpoint}/__peer/${hook}`, { method });
    if (!res.ok) throw new Error(`S3 peer ${hook}: ${res.status}`);
    const text = await res.text();
    return text ? JSON.parse(text) : null;
  }

  /** The executable's environment: this run's folders, store, S3 peer and default account. */
  appEnv(extraEnv = {}) {
    const env = {
      ...process.env,
      HOME: this.path('home'),
      XDG_DATA_HOME: this.path('xdg-data'),
      XDG_CACHE_HOME: this.path('xdg-cache'),
      XDG_CONFIG_HOME: this.path('xdg-config'),
      MONGODB_URI: `embedded:${this.path('db')}`,
      VELDANA_UI: 'browser',
      VELDANA_BRIDGE_PORT: '0',
      R2_ENDPOINT: this.s3 ? this.s3.endpoint : 'http://127.0.0.1:9',
      R2_ACCESS_KEY_ID: 'e2e-access',
      R2_SECRET_ACCESS_KEY: 'e2e-secret-key',
      R2_BUCKET_NAME: this.bucket,
      R2_PUBLIC_URL: `${this.s3 ? this.s3.endpoint : 'http://127.0.0.1:9'}/${this.bucket}`,
      DEFAULT_USER_USERNAME: this.username,
      DEFAULT_USER_DISPLAY_NAME: 'Kestrane',
      DEFAULT_USER_PASSWORD: this.password,
      ...extraEnv,
    };
    if (!('DISPLAY' in extraEnv)) delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    for (const d of ['home', 'xdg-data', 'xdg-cache', 'xdg-config']) mkdirSync(this.path(d), { recursive: true });
    return env;
  }

  /** Starts the executable on the browser bridge with a fresh embedded store. */
  async startApp(extraEnv = {}) {
    const env = this.appEnv(extraEnv);
    const child = spawn(this.exe, [], { env, cwd: this.scratch, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
    this.children.push(child);
    this.app = child;
    const m = await waitForLine(child, /Veldana UI: (http:\/\/127\.0\.0\.1:(\d+)\/#token=(\S+))/, 60_000, 'veldana');
    this.url = m[1];
    this.base = `http://127.0.0.1:${m[2]}`;
    this.token = m[3];
    return this.url;
  }

  /** Stops the executable as the desktop's quit does (SIGTERM to its group), to start it again on the same data. */
  async stopApp() {
    await stopGroup(this.app);
  }

  /** Calls a command through the bridge as the page does; resolves with the value, rejects with the error. */
  async invoke(cmd, args = {}) {
    const res = await fetch(`${this.base}/ipc/${cmd}`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${this.token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
    });
    const text = await res.text();
    const value = text ? JSON.parse(text) : null;
    if (res.status !== 200) throw Object.assign(new Error(`${cmd}: ${text}`), { value });
    return value;
  }

  async browser() {
    this.context = await chromium.launchPersistentContext(this.path('chromium-profile'), {
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', '--no-first-run'],
      viewport: { width: 1280, height: 860 },
      acceptDownloads: true,
      permissions: ['clipboard-read', 'clipboard-write'],
    });
    this.page = this.context.pages()[0] ?? (await this.context.newPage());
    this.pageErrors = [];
    this.page.on('pageerror', (e) => this.pageErrors.push(String(e)));
    return this.page;
  }

  visible(text, options = {}) {
    return this.page.getByText(text, { exact: true, ...options }).first().waitFor({ timeout: 20_000 });
  }

  async signIn() {
    await this.page.goto(this.url);
    await this.page.getByLabel('Email or username').fill(this.username);
    await this.page.getByLabel('Password', { exact: true }).fill(this.password);
    await this.page.getByRole('button', { name: 'Sign in' }).click();
    await this.page.getByRole('heading', { name: 'Events' }).waitFor({ timeout: 20_000 });
  }

  /** Runs one step, then saves its screenshot; a failed step ends the run. */
  async step(name, fn) {
    try {
      await fn();
      this.results.push({ name, ok: true });
      console.log(`ok    ${name}`);
    } catch (e) {
      this.results.push({ name, ok: false });
      console.log(`FAIL  ${name}: ${e?.stack ?? e}`);
    }
    const file = join(this.out, `${String(this.results.length).padStart(2, '0')}-${name.replace(/\W+/g, '-')}.png`);
    if (this.page) await this.page.screenshot({ path: file, fullPage: true }).catch(() => {});
    if (!this.results.at(-1).ok) throw new Error('stopped after a failed step');
  }

  async finish() {
    if (this.pageErrors?.length) {
      this.results.push({ name: 'no page errors', ok: false });
      console.log(`FAIL  no page errors: ${this.pageErrors.join('; ')}`);
    }
    await this.context?.close().catch(() => {});
    for (const c of this.children.reverse()) await stopGroup(c);
    rmSync(this.scratch, { recursive: true, force: true });
    const passed = this.results.filter((r) => r.ok).length;
    console.log(`${passed} passed, ${this.results.length - passed} failed`);
    return this.results.length > 0 && this.results.every((r) => r.ok) ? 0 : 1;
  }

  /** Runs `body` with the run, exits with the run's code. */
  static async main(name, body) {
    const run = new Run(name);
    if (!run.exe || !existsSync(run.exe)) {
      console.log(`skipped: no executable at ${run.exe ?? '(VELDANA_EXE unset)'}`);
      rmSync(run.scratch, { recursive: true, force: true });
      process.exit(SKIP);
    }
    try {
      await body(run);
    } catch (e) {
      if (!String(e?.message).startsWith('stopped after')) {
        run.results.push({ name: 'run', ok: false });
        console.log(`FAIL  ${e?.stack ?? e}`);
      }
    }
    process.exit(await run.finish());
  }
}

/** Polls `probe` until it returns a truthy value; that value, or an error after `ms`. */
export async function until(what, probe, ms = 120_000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

/** Writes a JPEG of `w`×`h` with a label through ImageMagick; resolves with its path. */
export function makeJpeg(path, w, h, label, colour = 'steelblue') {
  return new Promise((resolve, reject) => {
    // A font file by path: ImageMagick's default font names need a font map this machine may not have.
    const p = spawn('convert', ['-size', `${w}x${h}`, `xc:${colour}`, '-font', '/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf',
      '-gravity', 'center', '-pointsize', String(Math.round(h / 6)),
      '-fill', 'white', '-annotate', '0', label, '-quality', '88', path]);
    p.on('exit', (code) => (code === 0 ? resolve(path) : reject(new Error(`convert exited with ${code}`))));
    p.on('error', reject);
  });
}
