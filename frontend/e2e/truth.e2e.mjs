// End-to-end: what the page says agrees with what the back end holds, in Chromium against the real
// executable on the browser bridge with the S3 peer and a fresh embedded store. Jobs queued before
// a reload are listed after it; a deleted photo leaves every count of the event page in step; the
// share link is the one stored at publishing, for a second event of the same name and after a
// rename of a live event.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { Run, makeJpeg, until } from './harness.mjs';

Run.main('truth', async (run) => {
  const folder = run.path('shoot');
  const later = run.path('later');
  mkdirSync(folder, { recursive: true });
  mkdirSync(later, { recursive: true });
  for (let i = 1; i <= 4; i++) await makeJpeg(join(folder, `IMG_${i}.jpg`), 640, 427, `shot ${i}`, ['teal', 'olive', 'navy', 'sienna'][i - 1]);
  for (let i = 1; i <= 2; i++) await makeJpeg(join(later, `LATE_${i}.jpg`), 640, 427, `late ${i}`, 'maroon');

  await run.startS3();
  await run.startApp();
  const page = await run.browser();

  // A tab's name carries its count badge once the queues report ("Activity 6").
  const nav = (label) => page.locator('nav').getByRole('button', { name: new RegExp(`^${label}\\b`) }).first().click();
  const open = async (name, nth = 0) => {
    await nav('Events');
    await page.locator('[data-event-id]').filter({ hasText: name }).nth(nth).click();
    await page.getByRole('heading', { name }).waitFor();
  };
  let eventId = null;

  await run.step('sign in, an event with four photos, face work paused', async () => {
    await run.signIn();
    // Face jobs wait for the whole run, so the faces tab has queued work to list.
    await run.invoke('pause_queue', { kind: 'face' });
    const ev = await run.invoke('create_event', { name: 'Summer Party', date: '2026-07-04', coverImagePath: null });
    eventId = ev.id;
    const summary = await run.invoke('upload_photos_from_folder', { eventId, folderPath: folder });
    if (summary.total_uploaded !== 4) throw new Error(JSON.stringify(summary));
    const faces = await run.invoke('enqueue_event_face_processing', { eventId, forceReprocess: false });
    if (faces.enqueued !== 4) throw new Error(JSON.stringify(faces));
  });

  await run.step('jobs queued before a reload are listed after it', async () => {
    await run.invoke('set_concurrency', { kind: 'upload', n: 1 });
    // The store holds the first upload, so one job runs and one waits through the reload.
    const session = await run.invoke('get_session');
    await run.s3Hook(`hold?prefix=${encodeURIComponent(`studios/${session.user_id ?? session.id}/events/${eventId}/photos/`)}&after=0`, 'POST');
    await run.invoke('enqueue_folder_upload', { eventId, folderPath: later, recursive: false, folderName: null, compressionQuality: null });
    await until('an upload to be held', async () => (await run.s3Hook('held')).held > 0);
    await page.reload();
    // A loaded machine takes its time to bring the page back.
    await page.getByRole('heading', { name: 'Events' }).waitFor({ timeout: 60_000 });
    await nav('Activity');
    await page.getByRole('heading', { name: 'Activity' }).waitFor();
    await until('both uploads to be listed', async () => (await page.getByTestId('activity-row').count()) === 2, 20_000);
    if (await page.getByText(/^No jobs in this queue yet/).count()) throw new Error('the list says it is empty');
    await page.getByRole('group', { name: 'Queue' }).getByRole('button', { name: /^Face processing/ }).click();
    await until('the waiting face jobs to be listed', async () => (await page.getByTestId('activity-row').count()) >= 4, 20_000);
    await open('Summer Party');
    await page.getByRole('tab', { name: 'Faces' }).click();
    await page.getByText('Processing queue', { exact: true }).waitFor();
    await page.getByText(/^All \d+ photos processed/).waitFor({ state: 'detached' });
    await run.s3Hook('release', 'POST');
    await until('the later uploads to be stored', async () => (await run.invoke('get_photos', { eventId })).length === 6);
    await until('the upload queue to be idle', async () => {
      const s = await run.invoke('queue_status');
      return s.upload.pending + s.upload.running === 0;
    });
  });

  await run.step('a deleted photo leaves every count of the event page in step', async () => {
    await page.getByRole('tab', { name: 'Gallery' }).click();
    const header = page.getByRole('heading', { name: 'Summer Party' }).locator('..');
    // Showing the gallery reads its list and the event's counts together.
    await page.getByText('Event photos', { exact: true }).locator('..').getByText('6 photos', { exact: true }).waitFor();
    await header.getByText('6 photos', { exact: true }).waitFor();
    await page.getByRole('button', { name: 'IMG_1.jpg' }).hover();
    await page.getByRole('button', { name: 'Delete photo' }).first().click();
    await page.getByRole('dialog', { name: 'Delete this photo?' }).getByRole('button', { name: 'Delete' }).click();
    await run.visible('5 photos');
    // The header's count follows without a reload.
    await header.getByText('5 photos', { exact: true }).waitFor();
    const six = await page.getByText('6 photos', { exact: true }).count();
    if (six) throw new Error(`${six} counts still say 6 photos: ${await page.getByText('6 photos', { exact: true }).first().evaluate((e) => e.parentElement?.outerHTML)}`);
    // The faces tab reads the same statistics.
    await page.getByRole('tab', { name: 'Faces' }).click();
    await page.getByText('Total photos', { exact: true }).locator('..').getByText('5', { exact: true }).waitFor();
    await page.getByRole('tab', { name: 'Gallery' }).click();
    await run.visible('5 photos');
    await header.getByText('5 photos', { exact: true }).waitFor();
  });

  let link = null;
  await run.step('the share link carries the slug stored at publishing', async () => {
    await run.invoke('publish_event', { eventId });
    const twin = await run.invoke('create_event', { name: 'Summer Party', date: '2026-07-05', coverImagePath: null });
    const published = await run.invoke('publish_event', { eventId: twin.id });
    if (!published.public_slug || published.public_slug === 'summer-party') throw new Error(`twin slug ${published.public_slug}`);
    await page.reload();
    await open('Summer Party', 0);
    await page.getByRole('tab', { name: 'Share' }).click();
    const first = await page.getByLabel('Share link', { exact: true }).inputValue();
    await open('Summer Party', 1);
    await page.getByRole('tab', { name: 'Share' }).click();
    const second = await page.getByLabel('Share link', { exact: true }).inputValue();
    if (first === second) throw new Error(`two events show one link: ${first}`);
    const slugs = [first, second].map((l) => /\/g\/[^/]+\/([^/]+)\/view\//.exec(l)?.[1]).sort();
    if (slugs.join(' ') !== [published.public_slug, 'summer-party'].sort().join(' ')) throw new Error(`links ${first} ${second}`);
    link = first.includes('/summer-party/view/') ? first : second;
  });

  await run.step('renaming a live event keeps its link and QR', async () => {
    await run.invoke('update_event', { eventId, request: { name: 'Summer Party (edited)' } });
    await page.reload();
    await open('Summer Party (edited)');
    await page.getByRole('tab', { name: 'Share' }).click();
    const now = await page.getByLabel('Share link', { exact: true }).inputValue();
    if (now !== link) throw new Error(`the link moved from ${link} to ${now}`);
    const qr = await page.getByLabel('Share link QR code').getAttribute('data-link');
    if (qr !== link) throw new Error(`the QR code carries ${qr}`);
  });
});
