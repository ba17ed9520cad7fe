// End-to-end: branding with a cropped logo (one with a clear background stored on white), the
// settings tabs (usage with the analytics stand-in answering and then failing, invoices, account),
// the queue's limits and pause, the update card, the administrator's wipes after their
// confirmations, and a studio without administrator rights refused — in Chromium against the real
// executable on the browser bridge.
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { Run, makeJpeg } from './harness.mjs';

/** The provider's analytics API on a free port: operation counts, or a failure when told. */
function startAnalytics() {
  const state = { failing: false, requests: 0 };
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      state.requests++;
      if (state.failing) {
        res.writeHead(500, { 'Content-Type': 'application/json' }).end('{"errors":[{"message":"down"}]}');
        return;
      }
      const groups = [
        { dimensions: { actionType: 'PutObject' }, sum: { requests: 1200 } },
        { dimensions: { actionType: 'GetObject' }, sum: { requests: 3400 } },
      ];
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ data: { viewer: { accounts: [{ r2OperationsAdaptiveGroups: groups }] } }, errors: null }));
    });
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () => resolve({ state, server, base: `http://127.0.0.1:${server.address().port}` })),
  );
}

/** True when the command has a body on this build (not the "not implemented yet" answer). */
async function implemented(run, cmd) {
  try {
    await run.invoke(cmd);
    return true;
  } catch (e) {
    return !JSON.stringify(e.value ?? '').includes('not implemented yet');
  }
}

Run.main('settings', async (run) => {
  const analytics = await startAnalytics();
  try {
    await run.startS3();
    await run.startApp({
      CLOUDFLARE_API_TOKEN: 'e2e-analytics-token',
      CLOUDFLARE_API_BASE_URL: analytics.base,
      R2_ACCOUNT_ID: 'e2e-account',
    });
    const page = await run.browser();
    const portal = [];
    await run.context.route('https://veldana.app/**', (route) => {
      portal.push(route.request().url());
      return route.fulfill({ status: 200, contentType: 'text/html', body: '<h1>Portal</h1>' });
    });
    const nav = (label) => page.locator('nav').getByRole('button', { name: label, exact: true }).click();
    const tab = (label) => page.getByRole('tab', { name: label }).click();

    await run.step('sign in', () => run.signIn());

    // The picked file is a PNG (ImageMagick writes by the extension); the upload must still be
    // the crop's JPEG under a .jpg name.
    const logo = await makeJpeg(run.path('logo.png'), 900, 600, 'Logo', 'purple');

    await run.step('branding: name and a cropped logo, seen in the preview', async () => {
      await nav('Branding');
      const name = page.getByPlaceholder('Kestrane Studio');
      await name.fill('  Lumen Studio  ');
      await page.getByTestId('preview-name').getByText('Lumen Studio').waitFor();
      await page.getByTestId('logo-file').setInputFiles(logo);
      await page.getByRole('dialog', { name: 'Crop logo' }).waitFor();
      await page.getByRole('button', { name: 'Apply crop' }).click();
      await page.getByAltText('Logo').waitFor();
      await page.getByRole('button', { name: 'Save changes' }).click();
      await run.visible('Saved.');
      const s = await run.invoke('get_studio_settings');
      if (s.studio_name !== 'Lumen Studio') throw new Error(`name ${s.studio_name}`);
      if (!/\/logo-[0-9a-f-]{36}\.jpg$/.test(s.studio_logo_url ?? '')) throw new Error(`logo ${s.studio_logo_url}`);
      const res = await fetch(s.studio_logo_url);
      const bytes = new Uint8Array(await res.arrayBuffer());
      if (!res.ok || bytes[0] !== 0xff || bytes[1] !== 0xd8) throw new Error('the stored logo is not the JPEG crop');
      if (res.headers.get('content-type') !== 'image/jpeg') throw new Error(`served as ${res.headers.get('content-type')}`);
    });

    await run.step('branding: remove the logo', async () => {
      await page.getByRole('button', { name: 'Remove' }).click();
      await run.visible('Logo removed.');
      await page.getByRole('button', { name: 'Upload logo' }).waitFor();
      const s = await run.invoke('get_studio_settings');
      if (s.studio_logo_url != null) throw new Error(`logo still ${s.studio_logo_url}`);
    });

    await run.step('branding: a logo with a clear background is stored on white', async () => {
      const clear = run.path('clear-logo.png');
      execFileSync('convert', ['-size', '600x600', 'xc:none', '-fill', 'purple', '-draw', 'circle 300,300 300,120', clear]);
      await page.getByTestId('logo-file').setInputFiles(clear);
      await page.getByRole('dialog', { name: 'Crop logo' }).waitFor();
      await page.getByRole('button', { name: 'Apply crop' }).click();
      await page.getByAltText('Logo').waitFor();
      // The preview is the crop as it is stored: its corner is white too.
      const previewCorner = await page.getByAltText('Logo').evaluate(async (img) => {
        await img.decode();
        const c = document.createElement('canvas');
        c.width = img.naturalWidth;
        c.height = img.naturalHeight;
        const ctx = c.getContext('2d');
        ctx.drawImage(img, 0, 0);
        return [...ctx.getImageData(2, 2, 1, 1).data];
      });
      if (previewCorner.slice(0, 3).some((v) => v < 245)) throw new Error(`preview corner ${previewCorner}`);
      await page.getByRole('button', { name: 'Save changes' }).click();
      await run.visible('Saved.');
      const s = await run.invoke('get_studio_settings');
      const stored = run.path('stored-logo.jpg');
      writeFileSync(stored, Buffer.from(await (await fetch(s.studio_logo_url)).arrayBuffer()));
      // ImageMagick reads the stored JPEG's pixel (2,2) as "srgb(r,g,b)".
      const pixel = execFileSync('convert', [stored, '-format', '%[pixel:p{2,2}]', 'info:']).toString();
      const rgb = /\((\d+),(\d+),(\d+)\)/.exec(pixel)?.slice(1).map(Number) ?? (pixel.trim() === 'white' ? [255, 255, 255] : null);
      if (!rgb || rgb.some((v) => v < 245)) throw new Error(`the stored logo's corner is ${pixel}`);
    });

    await run.step('usage tab with the analytics stand-in answering', async () => {
      await nav('Settings');
      await page.getByRole('heading', { name: 'Settings' }).waitFor();
      await run.visible('Projected next invoice');
      // The studio's share of the bucket's counts: none of its photos are stored yet, so 0 of them,
      // but counted (the card's available form with the monthly allowance).
      await run.visible('0 writes · 0 reads');
      await page.getByText(/included ops left this month$/).waitFor();
      if (analytics.state.requests < 1) throw new Error('the analytics stand-in was not asked');
    });

    await run.step('usage tab with the analytics stand-in failing', async () => {
      analytics.state.failing = true;
      await page.getByRole('button', { name: 'Refresh' }).click();
      await run.visible('Unavailable');
      await run.visible('Projected next invoice');
    });

    await run.step('invoices tab opens the billing portal', async () => {
      await tab('Invoices');
      await run.visible('Invoices & Billing');
      const popup = run.context.waitForEvent('page');
      await page.getByRole('button', { name: 'Open billing portal →' }).click();
      await (await popup).close();
      if (!portal.some((u) => u === 'https://veldana.app/account/billing')) throw new Error(`opened ${portal}`);
    });

    await run.step('account tab', async () => {
      await tab('Account');
      if ((await page.getByLabel('Username').inputValue()) !== run.username) throw new Error('user name');
      await run.visible('Admin');
    });

    await run.step('queue tab: change the upload concurrency and pause the queue', async () => {
      await tab('Processing Queue');
      const field = page.getByLabel('Upload queue concurrency');
      await field.fill('40');
      await field.press('Enter');
      await run.visible('Upload queue: 20');
      if ((await run.invoke('queue_status')).upload_concurrency !== 20) throw new Error('limit not set');
      await field.fill('6');
      await field.press('Enter');
      await run.visible('Upload queue: 6');
      await page.getByTestId('queue-card-upload').getByRole('button', { name: 'Pause' }).click();
      await run.visible('Upload queue paused');
      await page.getByTestId('queue-card-upload').getByText('Paused', { exact: true }).waitFor();
      const s = await run.invoke('queue_status');
      if (!s.upload_paused || s.face_paused || s.upload_concurrency !== 6) throw new Error(JSON.stringify(s));
    });

    await run.step('config tab: version, update check and backend figures', async () => {
      await tab('Config');
      await run.visible('Veldana · v3.3.1');
      await page.getByRole('button', { name: 'Check for updates' }).click();
      // No release host is reachable from the test; the manual check says so.
      await page.getByTestId('update-status').getByText(/^Could not check: /).waitFor({ timeout: 60_000 });
      await run.visible('Backend stats');
    });

    const wipes = [
      { tile: 'Clear MongoDB', title: 'Wipe every event from MongoDB?', command: 'clear_mongodb_data', done: /^Deleted \d+ events? and \d+ photo docs?$/ },
      { tile: 'Clear R2', title: 'Wipe every photo from R2?', command: 'clear_all_r2_data', done: /^(Deleted \d+ objects from R2|R2 bucket is already empty)/ },
      { tile: 'Reset all data', title: 'Reset everything?', command: 'reset_all_data', done: /^Reset complete: / },
    ];
    const built = await implemented(run, 'get_qdrant_stats');
    for (const w of wipes) {
      await run.step(`as administrator: ${w.tile} after its confirmation`, async () => {
        if (!built) {
          console.log(`      (the wipe commands are not on this build yet: ${w.command} not run)`);
          return;
        }
        // The previous wipe's toast goes first, so the one read below is this wipe's.
        await page.getByText(/^(Done|Cleared|Clear failed)$/).first().waitFor({ state: 'detached', timeout: 20_000 });
        await page.getByRole('button', { name: w.tile }).click();
        await page.getByText(w.title, { exact: true }).waitFor();
        const dialog = page.getByRole('dialog');
        await dialog.getByRole('button', { name: w.tile === 'Reset all data' ? 'Reset all' : w.tile, exact: true }).click();
        const toast = page.getByText(/^(Done|Cleared|Clear failed)$/).last();
        await toast.waitFor({ timeout: 60_000 });
        const said = await toast.locator('xpath=..').innerText();
        if (!w.done.test(said.split('\n').at(-1) ?? '')) throw new Error(`the toast says ${JSON.stringify(said)}`);
        console.log(`      ${said.replace(/\n/g, ': ')}`);
        await page.getByText(w.title, { exact: true }).waitFor({ state: 'detached' });
      });
    }

    await run.step('as administrator: Clear Qdrant after its confirmation', async () => {
      if (!built) return;
      await page.getByText(/^(Done|Cleared|Clear failed)$/).first().waitFor({ state: 'detached', timeout: 20_000 });
      await page.getByRole('button', { name: 'Clear Qdrant' }).click();
      await page.getByText('Wipe Qdrant face embeddings?', { exact: true }).waitFor();
      await page.getByRole('dialog').getByRole('button', { name: 'Clear Qdrant', exact: true }).click();
      // With the sidecar running the vector store is cleared; without it the back end says why.
      const toast = page.getByText(/^(Done|Cleared|Clear failed)$/).last();
      await toast.waitFor({ timeout: 60_000 });
      console.log(`      ${(await toast.locator('xpath=..').innerText()).replace(/\n/g, ': ')}`);
    });

    await run.step('a studio without administrator rights sees the wipes refused', async () => {
      await run.invoke('create_user', {
        req: { username: 'second', password: 'second-password', display_name: 'Second Studio', is_admin: false },
      });
      await page.getByRole('button', { name: 'User menu' }).click();
      await page.getByRole('menuitem', { name: 'Logout' }).click();
      await page.getByLabel('Email or username').fill('second');
      await page.getByLabel('Password', { exact: true }).fill('second-password');
      await page.getByRole('button', { name: 'Sign in' }).click();
      await page.getByRole('heading', { name: 'Events' }).waitFor({ timeout: 20_000 });
      await nav('Settings');
      await tab('Config');
      await run.visible('Sign in as an admin user to enable these actions.');
      for (const label of ['Clear R2', 'Clear MongoDB', 'Clear Qdrant', 'Reset all data']) {
        if (await page.getByRole('button', { name: label }).isEnabled()) throw new Error(`${label} can be started`);
      }
      if (built) {
        for (const cmd of ['clear_mongodb_data', 'clear_all_r2_data', 'clear_qdrant_data', 'reset_all_data']) {
          const kind = await run.invoke(cmd).then(() => 'ran', (e) => e.value?.kind);
          if (kind !== 'forbidden') throw new Error(`${cmd} as a studio: ${kind}`);
        }
      }
    });
  } finally {
    analytics.server.close();
  }
});
