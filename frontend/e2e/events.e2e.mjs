// End-to-end: events, covers, publishing, sharing and the gallery, in Chromium against the real
// executable on the browser bridge with the S3 peer and a fresh embedded store.
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Run, makeJpeg } from './harness.mjs';

Run.main('events', async (run) => {
  await run.startS3();
  await run.startApp();
  const page = await run.browser();
  const byTitle = (t) => page.getByTitle(t, { exact: true });
  const shareLink = () => page.getByLabel('Share link', { exact: true }).inputValue();
  let eventId = null;

  await run.step('sign in', () => run.signIn());

  await run.step('create an event through the form', async () => {
    await page.getByRole('button', { name: 'New event' }).first().click();
    await page.getByText('Create a gallery for a wedding, party or shoot.').waitFor();
    const create = page.getByRole('button', { name: 'Create event' });
    await page.getByPlaceholder('e.g. Bride & Groom — Sangeet').fill(' A ');
    if (await create.isEnabled()) throw new Error('a one-letter name can be sent');
    await page.getByPlaceholder('e.g. Bride & Groom — Sangeet').fill('  Summer Party  ');
    await create.click();
    await page.getByRole('heading', { name: 'Summer Party' }).waitFor({ timeout: 20_000 });
    const events = await run.invoke('get_all_events');
    const ev = events.find((e) => e.name === 'Summer Party');
    if (!ev) throw new Error('the event was not created');
    eventId = ev.id;
    if (!(await byTitle('Upload both cover images first').isDisabled())) throw new Error('Go live is enabled without covers');
  });

  const cover = run.path('cover.jpg');
  await makeJpeg(cover, 2400, 1600, 'Cover', 'darkorange');

  await run.step('crop both covers from one picture', async () => {
    await page.getByRole('tab', { name: 'Cover' }).click();
    await page.getByTestId('cover-input').setInputFiles(cover);
    await page.getByRole('dialog', { name: 'Crop portrait (1 of 2)' }).waitFor();
    await page.getByAltText('Crop preview').waitFor();
    await page.getByRole('button', { name: 'Apply crop' }).click();
    await page.getByRole('dialog', { name: 'Crop landscape (2 of 2)' }).waitFor();
    await page.getByRole('button', { name: 'Apply crop' }).click();
    await page.getByRole('button', { name: 'Save covers' }).click();
    await run.visible('Cover images saved.');
    const ev = await run.invoke('get_event', { eventId });
    for (const key of ['portrait_cover_url', 'landscape_cover_url']) {
      if (!ev[key]) throw new Error(`${key} not stored`);
      const res = await fetch(ev[key]);
      if (!res.ok) throw new Error(`${key} not served: ${res.status}`);
    }
    // Both previews show the stored pictures once the page is reopened.
    await page.getByAltText('landscape cover').waitFor();
  });

  await run.step('go live: link, QR code and its PNG', async () => {
    await byTitle('Publish event to public gallery').click();
    await run.visible('Event published');
    await run.visible('Share link copied to clipboard.');
    await page.getByRole('button', { name: 'Update gallery' }).waitFor();
    const link = await shareLink();
    if (!/\/g\/kestrane\/summer-party\/view\/[\w-]{22}\/[\w-]{22}$/.test(link)) throw new Error(`link ${link}`);
    const clip = await page.evaluate(() => navigator.clipboard.readText());
    if (clip !== link) throw new Error(`clipboard holds ${clip}`);
    const qr = page.getByLabel('Share link QR code');
    if ((await qr.getAttribute('data-link')) !== link) throw new Error('QR drawn for another link');
    const dark = await qr.evaluate((c) => {
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let n = 0;
      for (let i = 0; i < d.length; i += 4) if (d[i] < 50) n++;
      return n;
    });
    if (dark < 1000) throw new Error('the QR canvas is blank');
    const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Download PNG' }).click()]);
    if (download.suggestedFilename() !== 'summer-party-qr.png') throw new Error(download.suggestedFilename());
    const png = readFileSync(await download.path());
    if (png.subarray(1, 4).toString() !== 'PNG') throw new Error('the download is not a PNG');
  });

  await run.step('set and clear the View All password', async () => {
    await page.getByPlaceholder('e.g. priya-arjun-2025').fill('  rose-petal-2025  ');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await run.visible('Password set');
    await run.visible('View All is currently password-protected.');
    const ev = await run.invoke('get_event', { eventId });
    if (!ev.view_all_password) throw new Error('no password stored');
    await page.getByRole('button', { name: 'Remove', exact: true }).click();
    await run.visible('View All is open to anyone with the share link.');
  });

  await run.step('set and clear an expiry', async () => {
    await page.getByRole('button', { name: '7 days' }).click();
    await run.visible('Expiry set');
    const status = await page.getByTestId('expiry-status').textContent();
    if (!status.startsWith('Expires in 7 days')) throw new Error(status);
    await page.getByRole('button', { name: 'No expiry' }).click();
    await run.visible('Expiry cleared');
    await page.getByTestId('expiry-status').waitFor({ state: 'detached' });
  });

  await run.step('regenerate the tokens after the confirmation', async () => {
    const before = await shareLink();
    await page.getByRole('button', { name: 'Regenerate' }).click();
    await page.getByText('Regenerate share link?').waitFor();
    await page.getByRole('button', { name: 'Replace link' }).click();
    await run.visible('Links regenerated');
    const after = await shareLink();
    if (after === before) throw new Error('the link did not change');
  });

  const folder = run.path('photos');
  mkdirSync(folder, { recursive: true });
  const names = ['IMG_2.jpg', 'IMG_10.jpg', 'IMG_1.jpg', 'beach.jpg'];
  for (const [i, n] of names.entries()) await makeJpeg(join(folder, n), 1600 - i * 100, 1067, n, ['teal', 'purple', 'olive', 'maroon'][i]);

  await run.step('upload a folder and see its thumbnails', async () => {
    const summary = await run.invoke('upload_photos_from_folder', { eventId, folderPath: folder });
    if (summary.total_uploaded !== names.length) throw new Error(JSON.stringify(summary));
    await page.getByRole('tab', { name: 'Gallery' }).click();
    await run.visible(`${names.length} photos`);
    const tiles = page.locator('[data-photo-id] img');
    await tiles.first().waitFor();
    const order = await page.locator('[data-photo-id]').evaluateAll((els) => els.map((e) => e.getAttribute('data-file-name')));
    if (order.join(',') !== 'beach.jpg,IMG_1.jpg,IMG_2.jpg,IMG_10.jpg') throw new Error(`order ${order}`);
    await page.waitForFunction(() => [...document.querySelectorAll('[data-photo-id] img')].every((i) => i.complete && i.naturalWidth > 0));
  });

  const tile = (name) => page.locator(`[data-file-name="${name}"]`);

  await run.step('make a folder and move photos into it', async () => {
    await tile('IMG_1.jpg').getByTitle('Select', { exact: true }).click();
    await tile('IMG_2.jpg').click();
    await run.visible('2 selected');
    await page.getByRole('button', { name: 'Move to…' }).click();
    await page.getByPlaceholder('e.g. Reception, Day 2, Couple shots').fill('Day 1');
    await page.getByRole('button', { name: 'Continue' }).click();
    await run.visible('Moved to "Day 1"');
    await page.locator('[data-folder="Day 1"]').waitFor();
    await page.locator('[data-folder="Ungrouped"]').waitFor();
  });

  await run.step('rename the folder', async () => {
    await page.locator('[data-folder="Day 1"]').click();
    await page.locator('[data-folder="Day 1"]').hover();
    await byTitle('Rename folder').click();
    const input = page.getByRole('dialog').getByRole('textbox');
    await input.fill('Day 2');
    await page.getByRole('dialog').getByRole('button', { name: 'Save' }).click();
    await run.visible('Folder renamed');
    await page.locator('[data-folder="Day 2"][aria-selected="true"]').waitFor();
  });

  await run.step('remove the folder, keeping its photos', async () => {
    await page.locator('[data-folder="Day 2"]').hover();
    await byTitle('Remove folder (keep photos)').click();
    await page.getByRole('button', { name: 'Remove folder' }).click();
    await run.visible('Folder removed');
    await page.locator('[data-folder]').first().waitFor({ state: 'detached' });
    await run.visible(`${names.length} photos`);
  });

  await run.step('open the viewer and step with the arrow keys', async () => {
    await tile('beach.jpg').click();
    const caption = page.getByTestId('viewer-caption');
    await caption.waitFor();
    if (!(await caption.textContent()).includes('beach.jpg')) throw new Error('viewer opened on another photo');
    await page.keyboard.press('ArrowRight');
    await page.getByTestId('viewer-caption').getByText('IMG_1.jpg').waitFor();
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');
    await page.getByTestId('viewer-caption').getByText('IMG_10.jpg').waitFor();
    await page.getByTestId('photo-viewer').locator('img').waitFor();
    await page.keyboard.press('Escape');
    await page.getByTestId('photo-viewer').waitFor({ state: 'detached' });
  });

  await run.step('delete a photo', async () => {
    await tile('IMG_10.jpg').hover();
    await tile('IMG_10.jpg').getByTitle('Delete photo').click();
    await page.getByText('Delete this photo?').waitFor();
    await page.getByRole('button', { name: 'Delete', exact: true }).click();
    await tile('IMG_10.jpg').waitFor({ state: 'detached' });
    await run.visible(`${names.length - 1} photos`);
  });

  await run.step('unpublish', async () => {
    await page.getByRole('button', { name: 'Unpublish' }).click();
    await page.getByText('Take this gallery offline?').waitFor();
    await page.getByRole('dialog').getByRole('button', { name: 'Unpublish' }).click();
    await run.visible('Event unpublished');
    await byTitle('Publish event to public gallery').waitFor();
  });

  await run.step('delete the event after its confirmation', async () => {
    const { portrait_cover_url: coverUrl } = await run.invoke('get_event', { eventId });
    const [photo] = await run.invoke('get_photos', { eventId });
    await byTitle('Delete event').click();
    await page.getByText('Delete "Summer Party"?').waitFor();
    await page.getByRole('dialog').getByRole('button', { name: 'Delete event' }).click();
    await run.visible('Event deleted');
    await page.getByRole('heading', { name: 'Events' }).waitFor();
    await run.visible('No events yet');
    const left = await run.invoke('get_all_events');
    if (left.some((e) => e.id === eventId)) throw new Error('the event is still listed');
    // The sweeper removes the objects behind the records; it is woken by the deletion.
    for (const url of [coverUrl, photo.s3_url, photo.thumbnail_s3_url]) {
      const until = Date.now() + 30_000;
      while ((await fetch(url)).status !== 404) {
        if (Date.now() > until) throw new Error(`${url} is still stored`);
        await new Promise((r) => setTimeout(r, 200));
      }
    }
  });
});
