// End-to-end: the first screens of a studio's day in the native window under Xvfb. An event with
// photos is made on the browser bridge first; then the program opens its window on the same data, and
// the operator signs in, sees the events list and opens the event's gallery with keyboard and mouse.
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { Run, SKIP, makeJpeg } from './harness.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function has(tool) {
  try {
    execFileSync('sh', ['-c', `command -v ${tool}`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

/** Starts Xvfb on a display it picks itself; resolves with ":N" once it serves. */
function startXvfb(run) {
  return new Promise((resolve, reject) => {
    const x = spawn('Xvfb', ['-displayfd', '1', '-nolisten', 'tcp', '-screen', '0', '1400x1000x24'], {
      detached: true,
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    run.children.push(x);
    let out = '';
    x.stdout.on('data', (c) => {
      out += c;
      const m = /(\d+)\n/.exec(out);
      if (m) resolve(`:${m[1]}`);
    });
    x.on('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
}

Run.main('native', async (run) => {
  if (!['Xvfb', 'xdotool', 'import'].every(has)) {
    console.log('skipped: Xvfb, xdotool or ImageMagick missing');
    process.exit(SKIP);
  }
  await run.startS3();
  await run.startApp();
  await run.invoke('login', { username: run.username, password: run.password });
  const folder = run.path('photos');
  mkdirSync(folder, { recursive: true });
  for (let i = 1; i <= 6; i++) await makeJpeg(join(folder, `IMG_${i}.jpg`), 900, 600, `photo ${i}`, ['teal', 'purple', 'olive'][i % 3]);
  const ev = await run.invoke('create_event', { name: 'Garden Wedding', date: '2026-12-16' });
  const summary = await run.invoke('upload_photos_from_folder', { eventId: ev.id, folderPath: folder });
  if (summary.total_uploaded !== 6) throw new Error(JSON.stringify(summary));
  await run.invoke('logout');
  await run.stopApp();

  const display = await startXvfb(run);
  const env = { DISPLAY: display };
  const x = (...args) => execFileSync('xdotool', args, { env: { ...process.env, ...env } }).toString().trim();
  const shot = (name) => {
    const file = join(run.out, name);
    mkdirSync(run.out, { recursive: true });
    execFileSync('import', ['-display', display, '-window', 'root', file]);
    return file;
  };
  // The brightness and spread of a screenshot's pixels.
  const tone = (file) => {
    const [mean, spread] = execFileSync('convert', [file, '-colorspace', 'gray', '-format', '%[fx:mean] %[fx:standard_deviation]', 'info:'])
      .toString()
      .split(' ')
      .map(Number);
    return { mean, spread };
  };
  // The program's pages are dark with light text on them; the splash is light and a window that has not
  // painted yet is one flat colour, and neither takes keys meant for the sign-in form.
  const pagePainted = (file) => {
    const { mean, spread } = tone(file);
    return mean < 0.3 && spread > 0.03;
  };
  const screenHas = async (what, check, ms = 30_000) => {
    const end = Date.now() + ms;
    for (;;) {
      const file = shot(`${what}.png`);
      if (check(file)) return file;
      if (Date.now() > end) throw new Error(`the window never showed ${what}`);
      await sleep(500);
    }
  };

  // Pixels two screenshots differ in.
  const delta = (a, b) => Number(execFileSync('sh', ['-c', `compare -metric AE "${a}" "${b}" null: 2>&1 || true`]).toString());
  // Waits until two screenshots a second apart are alike: a page still loading its data (a spinner, cards
  // arriving) is not yet the page to click on, however long a loaded machine takes to get there.
  const settled = async (name, ms = 60_000) => {
    const end = Date.now() + ms;
    let last = shot(`${name}.png`);
    for (;;) {
      await sleep(1000);
      const next = shot(`${name}-next.png`);
      if (delta(last, next) < 2000) return shot(`${name}.png`);
      if (Date.now() > end) throw new Error(`the window never settled on ${name}`);
      last = next;
    }
  };
  // Waits until the screen differs from `before` in many pixels, lets it settle, then keeps it as `name`.
  const changedFrom = async (before, name) => {
    await screenHas(`${name}-changing`, (f) => delta(before, f) > 50_000);
    return settled(name);
  };

  const { VELDANA_UI: _browser, ...windowed } = run.appEnv(env);
  run.app = spawn(run.exe, [], { env: windowed, cwd: run.scratch, detached: true, stdio: 'ignore' });
  run.children.push(run.app);
  let window = null;

  await run.step('the window opens on the sign-in page', async () => {
    window = await (async () => {
      const end = Date.now() + 60_000;
      for (;;) {
        try {
          const id = x('search', '--onlyvisible', '--name', '^Veldana - Event Photo Management$');
          if (id) return id.split('\n')[0];
        } catch {
          // Not mapped yet.
        }
        if (Date.now() > end) throw new Error('no Veldana window');
        await sleep(250);
      }
    })();
    // No window manager runs here: the focus is given directly.
    x('windowfocus', '--sync', window);
    await screenHas('01-sign-in', pagePainted, 60_000);
    await settled('01-sign-in');
  });

  // Screen coordinates, as the screenshots show them.
  const click = (px, py) => {
    x('mousemove', '--sync', String(px), String(py));
    x('click', '1');
  };

  await run.step('sign in with the keyboard', async () => {
    x('windowfocus', '--sync', window);
    x('type', '--delay', '30', run.username);
    x('key', 'Tab');
    x('type', '--delay', '30', run.password);
    const typed = shot('01b-typed.png');
    x('key', 'Return');
    await changedFrom(typed, '02-events-list');
  });

  await run.step('open the event and its gallery with thumbnails', async () => {
    const list = shot('02b-list.png');
    // The first event card sits at the top left of the grid, below the filters.
    click(170, 380);
    const detail = await changedFrom(list, '03-event');
    // The Gallery tab, third of the detail page's tabs.
    click(310, 314);
    await changedFrom(detail, '04-event-gallery');
  });
});
