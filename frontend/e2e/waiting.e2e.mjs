// End-to-end: the events list shows no count before it is read. Then the object store stops while
// uploads are queued: the Activity page, its rows and the event's upload rows say in plain words
// that the work waits for the store and since when, the status filter counts those jobs as waiting,
// and once the store is back the words go and every photo is stored once. In Chromium against the
// real executable and the S3 peer, which the run stops and starts itself.
import { mkdirSync } from 'node:fs';
import { Run, makeJpeg, until } from './harness.mjs';

const WORDS = /^Waiting for the photo store — it has not answered since \d\d:\d\d; uploads continue when it is back$/;

Run.main('waiting', async (run) => {
  const folder = run.path('day');
  mkdirSync(folder, { recursive: true });
  for (let i = 0; i < 3; i++) await makeJpeg(run.path('day', `IMG_${i}.jpg`), 900, 600, `Day ${i}`);

  const s3 = await run.startS3();
  await run.startApp();
  const page = await run.browser();
  // The Activity tab's name carries its count of active jobs.
  const nav = (name) => page.getByRole('navigation').getByRole('button', { name: new RegExp(`^${name}`) }).click();
  let eventId = null;

  await run.step('the events list shows no count before the list is read', async () => {
    await run.signIn();
    let release;
    const held = new Promise((r) => (release = r));
    await page.route('**/ipc/get_all_events', async (route) => {
      await held;
      await route.continue();
    });
    await page.reload();
    await page.getByText('Loading events…').waitFor();
    const counts = await page.getByTestId('filter-count').allTextContents();
    if (counts.length !== 4 || counts.some((c) => c !== '…')) throw new Error(`the chips read ${counts.join(' ')} while loading`);
    release();
    await page.getByText('No events yet').waitFor();
    const after = await page.getByTestId('filter-count').allTextContents();
    if (after.some((c) => c !== '0')) throw new Error(`the chips read ${after.join(' ')} once loaded`);
    await page.unroute('**/ipc/get_all_events');
  });

  await run.step('the store stops with uploads queued: the Activity page says why they wait', async () => {
    eventId = (await run.invoke('create_event', { name: 'Harbour Day', date: '2026-06-01' })).id;
    await run.invoke('pause_queue', { kind: 'face' });
    await run.stopS3();
    await run.invoke('enqueue_folder_upload', { eventId, folderPath: folder, recursive: false, folderName: null, compressionQuality: null });
    await nav('Activity');
    await page.getByTestId('queue-notice').filter({ hasText: WORDS }).waitFor({ timeout: 60_000 });
    await until('every row to say it waits', async () => (await page.getByTestId('job-wait').count()) === 3, 60_000);
    for (const line of await page.getByTestId('job-wait').allTextContents()) if (!WORDS.test(line)) throw new Error(`a row reads ${line}`);
    const waiting = await page.getByRole('button', { name: /^Waiting/ }).textContent();
    if (!/3$/.test(waiting.trim())) throw new Error(`the Waiting filter reads ${waiting}`);
    const running = await page.getByRole('button', { name: /^Running/ }).textContent();
    if (!/0$/.test(running.trim())) throw new Error(`the Running filter reads ${running}`);
  });

  await run.step("the event's upload rows say it too", async () => {
    // Read back after a reload, as a page opened during the outage would: the event, its jobs and the words.
    await page.reload();
    await nav('Events');
    await page.getByText('Harbour Day', { exact: true }).first().click();
    await page.getByRole('tab', { name: 'Upload' }).click();
    await until('the upload rows to say they wait', async () => (await page.getByTestId('upload-row').getByTestId('job-wait').count()) === 3, 30_000);
  });

  await run.step('the store is back: the words go and every photo is stored once', async () => {
    await run.startS3(s3.port);
    await until('the photos to be stored', async () => (await run.invoke('get_photos', { eventId })).length === 3, 120_000);
    await until('the words to go', async () => (await page.getByTestId('job-wait').count()) === 0, 30_000);
    await nav('Activity');
    await until('the notice to go', async () => (await page.getByTestId('queue-notice').filter({ hasText: 'Waiting for' }).count()) === 0, 30_000);
    await page.getByRole('button', { name: /^Waiting\s*0$/ }).waitFor();
    const status = await run.invoke('queue_status');
    if (status.notices.waiting.length !== 0) throw new Error(`queue_status still says ${JSON.stringify(status.notices.waiting)}`);
  });
});
