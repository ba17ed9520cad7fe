// End-to-end: the real executable on the browser bridge with a fresh embedded store, driven in
// Debian's Chromium. Sign-in page, a wrong password, the default account, the shell and its
// navigation, a reload that keeps the session, and logout. A screenshot of each step goes to
// $VELDANA_E2E_OUT. Exit codes: 0 passed, 1 failed, 77 skipped (no executable to run).
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const SKIP = 77;
const exe = process.env.VELDANA_EXE;
const out = process.env.VELDANA_E2E_OUT ?? join(process.cwd(), 'frontend-e2e');
const USERNAME = 'kestrane';
// VELDANA_UI_URL and VELDANA_E2E_PASSWORD point the run at an application started by hand.
const PASSWORD = process.env.VELDANA_E2E_PASSWORD ?? 'e2e-' + Math.random().toString(36).slice(2, 10);

const scratch = mkdtempSync(join(tmpdir(), 'veldana-e2e-'));
mkdirSync(out, { recursive: true });
let app = null;
let context = null;
const results = [];

/** Stops the application (its whole process group), then removes the scratch folder. */
async function cleanup() {
  if (app && app.exitCode === null && app.signalCode === null) {
    const exited = new Promise((r) => app.once('exit', r));
    const signal = (sig) => {
      try {
        process.kill(-app.pid, sig);
      } catch {
        // Already gone.
      }
    };
    signal('SIGTERM');
    const timer = setTimeout(() => signal('SIGKILL'), 10_000);
    await exited;
    clearTimeout(timer);
  }
  rmSync(scratch, { recursive: true, force: true });
}

async function finish(code, message) {
  if (message) console.log(message);
  const passed = results.filter((r) => r.ok).length;
  const failed = results.length - passed;
  if (code !== SKIP) console.log(`${passed} passed, ${failed} failed`);
  await cleanup();
  process.exit(code);
}

/** Starts the executable and waits for the line with the bridge address. */
function startApp() {
  const env = {
    ...process.env,
    HOME: join(scratch, 'home'),
    XDG_DATA_HOME: join(scratch, 'xdg-data'),
    XDG_CACHE_HOME: join(scratch, 'xdg-cache'),
    XDG_CONFIG_HOME: join(scratch, 'xdg-config'),
    MONGODB_URI: `embedded:${join(scratch, 'db')}`,
    VELDANA_UI: 'browser',
    VELDANA_BRIDGE_PORT: '0',
    // An object store nobody listens on: signing in needs none.
    R2_ENDPOINT: 'http://127.0.0.1:9',
    R2_ACCESS_KEY_ID: 'e2e',
    R2_SECRET_ACCESS_KEY: 'e2e-secret',
    R2_BUCKET_NAME: 'veldana-e2e',
    R2_PUBLIC_URL: 'http://127.0.0.1:9/veldana-e2e',
    DEFAULT_USER_USERNAME: USERNAME,
    DEFAULT_USER_DISPLAY_NAME: 'Kestrane',
    DEFAULT_USER_PASSWORD: PASSWORD,
  };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  for (const d of ['home', 'xdg-data', 'xdg-cache', 'xdg-config']) mkdirSync(join(scratch, d), { recursive: true });

  app = spawn(exe, [], { env, cwd: scratch, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve({ url: null, log }), 30_000);
    const onData = (chunk) => {
      log += chunk;
      const m = /Veldana UI: (http:\/\/127\.0\.0\.1:\d+\/#token=\S+)/.exec(log);
      if (m) {
        clearTimeout(timer);
        resolve({ url: m[1], log });
      }
    };
    app.stdout.on('data', onData);
    app.stderr.on('data', (c) => (log += c));
    app.on('exit', (code) => {
      clearTimeout(timer);
      resolve({ url: null, log: `${log}\n(exited with ${code})` });
    });
  });
}

async function step(name, fn, page) {
  try {
    await fn();
    results.push({ name, ok: true });
    console.log(`ok    ${name}`);
  } catch (e) {
    results.push({ name, ok: false });
    console.log(`FAIL  ${name}: ${e?.message ?? e}`);
  }
  const file = join(out, `${String(results.length).padStart(2, '0')}-${name.replace(/\W+/g, '-')}.png`);
  await page.screenshot({ path: file, fullPage: true }).catch(() => {});
  if (!results.at(-1).ok) throw new Error('stopped after a failed step');
}

async function main() {
  let url = process.env.VELDANA_UI_URL ?? null;
  if (!url) {
    if (!exe || !existsSync(exe)) return finish(SKIP, `skipped: no executable at ${exe ?? '(VELDANA_EXE unset)'}`);
    const started = await startApp();
    if (!started.url) {
      results.push({ name: 'start', ok: false });
      return finish(
        1,
        'FAIL  start: the executable printed no "Veldana UI: http://127.0.0.1:{port}/#token={token}" line ' +
          'within 30 s. Its output:\n' + started.log.slice(-2000),
      );
    }
    url = started.url;
  }

  const profile = join(scratch, 'chromium-profile');
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
    viewport: { width: 1280, height: 800 },
  });
  const page = context.pages()[0] ?? (await context.newPage());
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  const visible = (text, options = {}) => page.getByText(text, { exact: true, ...options }).first().waitFor({ timeout: 15_000 });

  try {
    await step('login page appears', async () => {
      await page.goto(url);
      await visible('Sign in to your studio');
      await page.getByLabel('Email or username').waitFor();
      if (page.url().includes('token=')) throw new Error('the bridge token stayed in the address bar');
    }, page);

    await step('wrong password is refused', async () => {
      await page.getByLabel('Email or username').fill(USERNAME);
      await page.getByLabel('Password', { exact: true }).fill(PASSWORD + 'x');
      await page.getByRole('button', { name: 'Sign in' }).click();
      await visible('Invalid username or password');
    }, page);

    await step('default account signs in to the shell', async () => {
      await page.getByLabel('Password', { exact: true }).fill(PASSWORD);
      await page.getByRole('button', { name: 'Sign in' }).click();
      const nav = page.getByRole('navigation');
      for (const tab of ['Events', 'Activity', 'Branding', 'Settings']) {
        await nav.getByRole('button', { name: tab, exact: true }).waitFor({ timeout: 15_000 });
      }
      await visible('My Studio');
      await page.getByRole('heading', { name: 'Events' }).waitFor();
    }, page);

    await step('navigation switches pages', async () => {
      const nav = page.getByRole('navigation');
      await nav.getByRole('button', { name: 'Settings', exact: true }).click();
      await page.getByRole('heading', { name: 'Settings' }).waitFor();
      await nav.getByRole('button', { name: 'Branding', exact: true }).click();
      await page.getByRole('heading', { name: 'Branding' }).waitFor();
    }, page);

    await step('reload keeps the session', async () => {
      await page.reload();
      await page.getByRole('navigation').getByRole('button', { name: 'Events', exact: true }).waitFor({ timeout: 15_000 });
      await page.getByRole('heading', { name: 'Events' }).waitFor();
    }, page);

    await step('logout returns to the login page', async () => {
      await page.getByLabel('User menu').click();
      await page.getByRole('menuitem', { name: 'Logout' }).click();
      await visible('Sign in to your studio');
      if ((await page.getByLabel('Email or username').inputValue()) !== '') throw new Error('fields not empty');
    }, page);

    await step('after logout a reload stays signed out', async () => {
      await page.reload();
      await visible('Sign in to your studio');
    }, page);

    if (pageErrors.length) {
      results.push({ name: 'no page errors', ok: false });
      console.log(`FAIL  no page errors: ${pageErrors.join('; ')}`);
    }
  } catch {
    // The failed step is already reported.
  } finally {
    await context.close().catch(() => {});
  }
  await finish(results.every((r) => r.ok) ? 0 : 1);
}

main().catch(async (e) => {
  console.log(`FAIL  ${e?.stack ?? e}`);
  results.push({ name: 'run', ok: false });
  await context?.close().catch(() => {});
  await finish(1);
});
