// End-to-end: on the browser bridge, with no desktop and no preset answers, the upload tiles open the
// page's own picker, which browses this machine's folders through the bridge; a folder tree picked
// there is uploaded whole, its thumbnails shown and its faces found. Files picked one by one, a
// cancel, and a folder that cannot be read go through the same picker.
import { copyFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Run, makeJpeg, until } from './harness.mjs';

const faces = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'tests', 'fixtures', 'faces');

Run.main('picker', async (run) => {
  await run.startS3();
  const env = run.appEnv();
  // The shoot lies in the home folder the picker starts in, beside what it must not show.
  const home = env.HOME;
  const shoot = join(home, 'Shoots', 'Wedding');
  for (const [i, colour] of ['teal', 'purple', 'olive', 'navy'].entries()) {
    mkdirSync(join(shoot, 'ceremony'), { recursive: true });
    await makeJpeg(join(shoot, 'ceremony', `IMG_${i + 1}.jpg`), 640, 427, `ceremony ${i + 1}`, colour);
  }
  mkdirSync(join(shoot, 'portraits'), { recursive: true });
  copyFileSync(join(faces, 'grace_hopper_512x512.jpg'), join(shoot, 'portraits', 'grace.jpg'));
  copyFileSync(join(faces, 'messi5.jpg'), join(shoot, 'portraits', 'messi.jpg'));
  writeFileSync(join(shoot, 'notes.txt'), 'not a photo\n');
  writeFileSync(join(home, '.hidden.jpg'), 'hidden\n');
  mkdirSync(join(home, '.config'), { recursive: true });
  writeFileSync(join(home, 'notes.txt'), 'not a photo\n');
  mkdirSync(join(home, 'Extras'), { recursive: true });
  await makeJpeg(join(home, 'Extras', 'extra-1.jpg'), 500, 400, 'extra 1', 'maroon');
  await makeJpeg(join(home, 'Extras', 'extra-2.jpg'), 500, 400, 'extra 2', 'sienna');
  const photos = 6;

  await run.startApp();
  const page = await run.browser();
  const picker = page.getByRole('dialog').filter({ has: page.getByRole('listbox', { name: 'Folder contents' }) });
  const option = (name) => picker.getByRole('option', { name: new RegExp(`^${name}\\b`) });
  let eventId = null;

  await run.step('sign in and create an event', async () => {
    await run.signIn();
    await page.getByRole('button', { name: 'New event' }).first().click();
    await page.getByPlaceholder('e.g. Bride & Groom — Sangeet').fill('Picker day');
    await page.getByRole('button', { name: 'Create event' }).click();
    await page.getByRole('heading', { name: 'Picker day' }).waitFor({ timeout: 20_000 });
    eventId = (await run.invoke('get_all_events')).find((e) => e.name === 'Picker day').id;
    await page.getByRole('tab', { name: 'Upload' }).click();
  });

  await run.step('"Folder tree" opens the page picker in the home folder', async () => {
    await page.getByRole('button', { name: /^Folder tree/ }).click();
    await picker.waitFor({ timeout: 20_000 });
    // The path field is filled when the first listing answers, after the dialog shows.
    await option('Shoots').waitFor();
    const path = await picker.getByLabel('Folder path').inputValue();
    if (path !== home) throw new Error(`the picker starts in ${path}, not ${home}`);
    const rows = await picker.getByRole('option').allTextContents();
    if (rows.length !== 2 || !rows[0].startsWith('Extras2 photos') || !rows[1].startsWith('Shoots1 folder'))
      throw new Error(`hidden entries or other files shown: ${JSON.stringify(rows)}`);
  });

  await run.step('browse to the shoot: folders with counts, photos with sizes, nothing hidden or else', async () => {
    await picker.getByRole('button', { name: 'Open Shoots' }).click();
    await option('Wedding').dblclick();
    await until('the shoot listed', async () => (await picker.getByLabel('Folder path').inputValue()) === shoot, 20_000);
    const rows = await picker.getByRole('option').allTextContents();
    const want = ['ceremony4 photos', 'portraits2 photos'];
    if (rows.length !== 2 || !want.every((w, i) => rows[i].startsWith(w))) throw new Error(JSON.stringify(rows));
    await option('ceremony').click();
    await picker.getByTestId('picker-summary').filter({ hasText: join(shoot, 'ceremony') }).waitFor();
    await option('ceremony').click(); // chosen again: back to the folder itself
    await picker.getByTestId('picker-summary').filter({ hasText: shoot }).waitFor();
  });

  await run.step('pick the tree: every photo is uploaded', async () => {
    await picker.getByRole('button', { name: 'Select this folder' }).click();
    await picker.waitFor({ state: 'detached' });
    const summary = await page.getByRole('status').filter({ hasText: 'Folder tree:' }).textContent({ timeout: 60_000 });
    if (!summary.includes(`${photos} queued`) || !summary.includes(`${photos} found`)) throw new Error(summary);
    await until('the uploads', async () => (await run.invoke('get_photos', { eventId })).length === photos);
  });

  await run.step('"Select files" picks photos one by one, through the path field', async () => {
    await page.getByRole('button', { name: /^Select files/ }).click();
    await picker.waitFor();
    await picker.getByLabel('Folder path').fill(join(home, 'Extras'));
    await picker.getByRole('button', { name: 'Go' }).click();
    await option('extra-1.jpg').click();
    await option('extra-2.jpg').click();
    await picker.getByTestId('picker-summary').filter({ hasText: '2 photos selected' }).waitFor();
    await picker.getByRole('button', { name: 'Select', exact: true }).click();
    await page.getByText('Add to a folder?').waitFor();
    await page.getByRole('tab', { name: 'Skip' }).click();
    await page.getByRole('button', { name: 'Continue' }).click();
    await run.visible('Queued 2 files');
    await until('the two files', async () => (await run.invoke('get_photos', { eventId })).length === photos + 2);
  });

  await run.step('a folder that is not there: the picker says so where the user looks', async () => {
    await page.getByRole('button', { name: /^Select folder/ }).click();
    await picker.waitFor();
    await picker.getByLabel('Folder path').fill(join(home, 'no-such-folder'));
    await picker.getByLabel('Folder path').press('Enter');
    await picker.getByRole('alert').filter({ hasText: `No such folder: ${join(home, 'no-such-folder')}` }).waitFor();
  });

  await run.step('cancel answers as the desktop dialog does: nothing queued, no error', async () => {
    await picker.getByRole('button', { name: 'Cancel' }).click();
    await picker.waitFor({ state: 'detached' });
    const tile = page.getByRole('button', { name: /^Select folder/ });
    if (await tile.isDisabled()) throw new Error('the tile stays busy after a cancel');
    if ((await run.invoke('get_photos', { eventId })).length !== photos + 2) throw new Error('a cancel queued something');
  });

  await run.step('see every thumbnail and the faces', async () => {
    await page.getByRole('tab', { name: 'Gallery' }).click();
    await page.getByRole('button', { name: 'Refresh' }).click();
    await page.waitForFunction((n) => {
      const imgs = [...document.querySelectorAll('[data-photo-id] img')];
      return imgs.length === n && imgs.every((i) => i.complete && i.naturalWidth > 0);
    }, photos + 2, { timeout: 60_000 });
    await until('face processing', async () => {
      const s = await run.invoke('get_processing_status', { eventId });
      return s.processed_photos >= photos + 2 ? s : null;
    }, 180_000);
    const stats = await run.invoke('get_event_stats', { eventId });
    if (!(stats.face_count >= 2)) throw new Error(`faces: ${JSON.stringify(stats)}`);
    await page.getByRole('tab', { name: 'Faces' }).click();
    await page.getByText(`${stats.face_count} faces`, { exact: true }).first().waitFor({ timeout: 20_000 });
  });
});
