// End-to-end: a studio's day as a new user goes through it, in Chromium against the real executable on
// the browser bridge, the S3 peer, the sidecar its supervisor starts and a fresh embedded store; then
// the same upload with the program stopped (SIGTERM) and started again in the middle of it.
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Run, makeJpeg, until } from './harness.mjs';

const faces = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'tests', 'fixtures', 'faces');

/**
 * A shoot of 40 files: three sub-folders of generated photos whose names repeat across them, the face
 * fixtures (one of them twice, under another name), and one file that only looks like a photo.
 */
async function makeShoot(root) {
  const colours = ['teal', 'purple', 'olive', 'maroon', 'navy', 'sienna'];
  for (const [f, folder] of ['ceremony', 'reception', 'party'].entries()) {
    mkdirSync(join(root, folder), { recursive: true });
    for (let i = 1; i <= 12; i++) {
      await makeJpeg(join(root, folder, `IMG_${i}.jpg`), 640 + f * 16, 427, `${folder} ${i}`, colours[(i + f) % colours.length]);
    }
  }
  mkdirSync(join(root, 'portraits', 'again'), { recursive: true });
  copyFileSync(join(faces, 'grace_hopper_512x512.jpg'), join(root, 'portraits', 'grace.jpg'));
  copyFileSync(join(faces, 'messi5.jpg'), join(root, 'portraits', 'messi.jpg'));
  copyFileSync(join(faces, 'grace_hopper_512x512.jpg'), join(root, 'portraits', 'again', 'grace-copy.jpg'));
  writeFileSync(join(root, 'portraits', 'notes.jpg'), 'this is a note, not a photo\n');
  return { files: 40, photos: 38 }; // 39 images, one of them a copy
}

/** Files the S3 peer holds under `prefix` of the bucket (its data folder mirrors the keys). */
function storedUnder(dataDir, bucket, prefix) {
  const root = join(dataDir, bucket);
  const out = [];
  // The peer removes folders while this reads them: what went meanwhile is not there.
  const walk = (dir) => {
    let entries = [];
    try {
      entries = readdirSync(dir, { withFileTypes: true });
    } catch {
      return;
    }
    for (const e of entries) {
      const p = join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else out.push(relative(root, p));
    }
  };
  walk(join(root, prefix));
  return out;
}

async function settledQueue(run) {
  const s = await run.invoke('queue_status');
  const busy = s.upload.pending + s.upload.running + s.upload.failed + s.face.pending + s.face.running + s.face.failed;
  return busy === 0 ? s : null;
}

Run.main('studio', async (run) => {
  await run.startS3();
  const shoot = run.path('shoot');
  const expected = await makeShoot(shoot);
  // The folder picker answers with the shoot, as a studio would pick it.
  await run.startApp({ VELDANA_TEST_DIALOG_ANSWERS: JSON.stringify([shoot]) });
  const page = await run.browser();
  const logo = run.path('logo.png');
  await makeJpeg(run.path('logo.jpg'), 400, 400, 'K', 'darkred');
  execFileSync('convert', [run.path('logo.jpg'), logo]);
  let eventId = null;
  let ownerId = null;
  const nav = (name) => page.getByRole('navigation').getByRole('button', { name, exact: true }).click();

  await run.step('sign in with the default account', async () => {
    await run.signIn();
    ownerId = (await run.invoke('get_session')).user_id ?? (await run.invoke('get_session')).id;
  });

  await run.step('set the studio name and logo', async () => {
    await nav('Branding');
    await page.getByLabel('Studio name').fill('Kestrane Weddings');
    await page.getByTestId('logo-file').setInputFiles(logo);
    await page.getByRole('button', { name: 'Apply crop' }).click();
    await page.getByRole('button', { name: 'Save changes' }).click();
    await until('the saved settings', async () => {
      const s = await run.invoke('get_studio_settings');
      return s.studio_name === 'Kestrane Weddings' && s.studio_logo_url ? s : null;
    }, 20_000);
    await page.getByText('Kestrane Weddings').first().waitFor();
  });

  await run.step('create an event', async () => {
    await nav('Events');
    await page.getByRole('button', { name: 'New event' }).first().click();
    await page.getByPlaceholder('e.g. Bride & Groom — Sangeet').fill('Asha & Dev');
    await page.getByRole('button', { name: 'Create event' }).click();
    await page.getByRole('heading', { name: 'Asha & Dev' }).waitFor({ timeout: 20_000 });
    eventId = (await run.invoke('get_all_events')).find((e) => e.name === 'Asha & Dev').id;
  });

  let counts = null;
  await run.step('upload the shoot as a folder tree and read the walk summary', async () => {
    await page.getByRole('tab', { name: 'Upload' }).click();
    await page.getByRole('button', { name: /^Folder tree/ }).click();
    const summary = await page.getByRole('status').filter({ hasText: 'Folder tree:' }).textContent({ timeout: 60_000 });
    if (!summary.includes(`${expected.files} queued`) || !summary.includes(`${expected.files} found`)) throw new Error(summary);
    counts = await until('the uploads and face jobs to settle', async () => {
      const s = await settledQueue(run);
      return s && s.upload.completed + s.upload.deadlettered >= expected.files - 1 ? s : null;
    });
    const photos = await run.invoke('get_photos', { eventId });
    if (photos.length !== expected.photos) throw new Error(`${photos.length} photos stored: ${JSON.stringify(counts)}`);
    if (counts.upload.deadlettered !== 1) throw new Error(`the note is not the one failed file: ${JSON.stringify(counts)}`);
  });

  await run.step('see every thumbnail in the gallery', async () => {
    await page.getByRole('tab', { name: 'Gallery' }).click();
    await page.getByRole('button', { name: 'Refresh' }).click();
    await run.visible(`${expected.photos} photos`);
    await page.waitForFunction((n) => {
      const imgs = [...document.querySelectorAll('[data-photo-id] img')];
      return imgs.length === n && imgs.every((i) => i.complete && i.naturalWidth > 0);
    }, expected.photos, { timeout: 60_000 });
  });

  await run.step('faces found and grouped', async () => {
    const status = await until('face processing', async () => {
      const s = await run.invoke('get_processing_status', { eventId });
      return s.processed_photos >= expected.photos ? s : null;
    });
    const stats = await run.invoke('get_event_stats', { eventId });
    if (!(stats.face_count >= 2)) throw new Error(`faces: ${JSON.stringify(stats)} ${JSON.stringify(status)}`);
    await page.getByRole('tab', { name: 'Faces' }).click();
    // The header follows the queue to its last photo.
    await page.getByText(`${expected.photos} photos`, { exact: true }).first().waitFor({ timeout: 20_000 });
    await page.getByText(`${stats.face_count} faces`, { exact: true }).first().waitFor({ timeout: 20_000 });
    await page.getByRole('button', { name: 'Run matching' }).first().click();
    await page.getByText(/^[1-9]\d* groups? ·/).first().waitFor({ timeout: 60_000 });
  });

  const cover = run.path('cover.jpg');
  await makeJpeg(cover, 2400, 1600, 'Asha & Dev', 'darkorange');
  await run.step('set both covers', async () => {
    await page.getByRole('tab', { name: 'Cover' }).click();
    await page.getByTestId('cover-input').setInputFiles(cover);
    await page.getByRole('dialog', { name: 'Crop portrait (1 of 2)' }).waitFor();
    await page.getByRole('button', { name: 'Apply crop' }).click();
    await page.getByRole('dialog', { name: 'Crop landscape (2 of 2)' }).waitFor();
    await page.getByRole('button', { name: 'Apply crop' }).click();
    await page.getByRole('button', { name: 'Save covers' }).click();
    await run.visible('Cover images saved.');
  });

  await run.step('publish; the link and its QR code name the same URL', async () => {
    await page.getByTitle('Publish event to public gallery', { exact: true }).click();
    await run.visible('Event published');
    await page.getByRole('tab', { name: 'Share' }).click();
    const link = await page.getByLabel('Share link', { exact: true }).inputValue();
    const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Download PNG' }).click()]);
    const png = run.path('qr.png');
    await download.saveAs(png);
    const decoded = execFileSync('zbarimg', ['-q', '--raw', png]).toString().trim();
    if (decoded !== link) throw new Error(`the QR code reads ${decoded}, the link is ${link}`);
  });

  await run.step('set a View All password and an expiry', async () => {
    await page.getByPlaceholder('e.g. priya-arjun-2025').fill('marigold-2026');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await run.visible('Password set');
    await page.getByRole('button', { name: '30 days' }).click();
    await run.visible('Expiry set');
    const ev = await run.invoke('get_event', { eventId });
    if (!ev.view_all_password || !ev.expires_at) throw new Error(JSON.stringify(ev));
  });

  await run.step('unpublish', async () => {
    await page.getByRole('button', { name: 'Unpublish' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Unpublish' }).click();
    await run.visible('Event unpublished');
  });

  await run.step('delete the event: no object, vector or record of it is left', async () => {
    const prefix = `studios/${ownerId}/events/${eventId}`;
    if (storedUnder(run.path('s3'), run.bucket, prefix).length === 0) throw new Error(`nothing stored under ${prefix}`);
    await page.getByTitle('Delete event', { exact: true }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Delete event' }).click();
    await run.visible('Event deleted');
    await until('the objects to go', async () => storedUnder(run.path('s3'), run.bucket, prefix).length === 0, 60_000);
    await until('the vectors to go', async () => (await run.invoke('get_qdrant_stats')).points_count === 0, 60_000);
    const left = await run.invoke('get_all_events');
    if (left.some((e) => e.id === eventId)) throw new Error('the event is still listed');
    const photos = await run.invoke('get_photos', { eventId }).catch(() => []);
    if (photos.length) throw new Error(`${photos.length} photo records left`);
  });

  await run.step('the same upload, stopped and started again half way', async () => {
    const ev = await run.invoke('create_event', { name: 'Restart day', date: '2026-12-16' });
    // The object store takes this event's first five photos and holds the others, so the program is
    // stopped with five uploads done and the rest under way, on a machine of any speed.
    await run.s3Hook(`hold?prefix=${encodeURIComponent(`studios/${ownerId}/events/${ev.id}/photos/`)}&after=5`, 'POST');
    const before = (await run.invoke('queue_status')).upload.completed;
    await run.invoke('enqueue_folder_upload', { eventId: ev.id, folderPath: shoot, recursive: true });
    await until('five uploads to finish and the next to be held', async () => {
      const s = await run.invoke('queue_status');
      return s.upload.completed - before >= 5 && (await run.s3Hook('held')).held > 0;
    });
    await run.stopApp();
    await run.s3Hook('release', 'POST');
    await run.startApp();
    await run.invoke('login', { username: run.username, password: run.password });
    // The new start reads its queue back on a thread of its own, so an empty queue just after the
    // start is not yet the end: the step waits for the photos too (a lost job keeps it waiting).
    let photos = [];
    const s = await until('the queue to finish after the restart', async () => {
      const settled = await settledQueue(run);
      if (!settled) return null;
      photos = await run.invoke('get_photos', { eventId: ev.id });
      return photos.length >= expected.photos ? settled : null;
    }, 180_000);
    if (photos.length !== expected.photos) throw new Error(`${photos.length} photos after the restart: ${JSON.stringify(s)}`);
    const names = new Set(photos.map((p) => p.file_path));
    if (names.size !== photos.length) throw new Error("a file was stored twice");
    if (new Set(photos.map((p) => p.file_hash)).size !== photos.length) throw new Error("one content was stored twice");
    // The page reconnects with the new start's token and shows the event.
    await page.goto(run.url);
    const login = page.getByLabel('Email or username');
    await login.or(page.getByRole('heading', { name: 'Events' })).first().waitFor({ timeout: 20_000 });
    if (await login.isVisible()) await run.signIn();
    await page.getByText('Restart day').first().waitFor();
  });
});
