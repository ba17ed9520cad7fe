// End-to-end: what the page shows stays current and stays with its user. In Chromium against the real
// executable on the browser bridge: the events list and the open page after publishing, an edit, a
// reload and a wipe; a failed listing with its retry; a failed command's reason on the card where it
// was pressed; and a second account signed in after the first signed out sees nothing of the first,
// not even the reports or the counts of a job of the first that finishes after the sign-out.
import { copyFileSync, mkdirSync, readFileSync } from 'node:fs';
import { Run, makeJpeg, until } from './harness.mjs';

Run.main('current', async (run) => {
  await run.startS3();
  // The executable alone, without the face sidecar beside it: starting the sidecar fails, for real.
  mkdirSync(run.path('bin'));
  copyFileSync(run.exe, run.path('bin', 'veldana'));
  run.exe = run.path('bin', 'veldana');
  await run.startApp();
  const page = await run.browser();
  const byTitle = (t) => page.getByTitle(t, { exact: true });
  const tile = (id) => page.locator(`[data-event-id="${id}"]`);
  const nav = (name) => page.getByRole('navigation').getByRole('button', { name, exact: true }).click();
  let ev = null;

  await run.step('sign in; an event with both covers is a draft in the list', async () => {
    await run.signIn();
    ev = await run.invoke('create_event', { name: 'Harbour Lights', date: '2026-06-14', coverImagePath: null });
    const jpeg = await makeJpeg(run.path('cover.jpg'), 1600, 1000, 'Harbour', 'navy');
    const imageData = `data:image/jpeg;base64,${readFileSync(jpeg).toString('base64')}`;
    for (const orientation of ['portrait', 'landscape'])
      await run.invoke('upload_cover_image', { eventId: ev.id, imageData, orientation });
    await page.reload();
    await tile(ev.id).getByText('Draft', { exact: true }).waitFor({ timeout: 20_000 });
  });

  await run.step('go live: the list and the reopened event say Live', async () => {
    await tile(ev.id).click();
    await page.getByRole('heading', { name: 'Harbour Lights' }).waitFor();
    await byTitle('Publish event to public gallery').click();
    await run.visible('Event published');
    await page.getByRole('button', { name: 'Back', exact: true }).click();
    await tile(ev.id).getByText('Live', { exact: true }).waitFor();
    await tile(ev.id).click();
    await page.getByRole('button', { name: 'Update gallery' }).waitFor();
    await page.getByRole('tab', { name: 'Share' }).click();
    const link = await page.getByLabel('Share link', { exact: true }).inputValue();
    if (!link.includes('/g/kestrane/harbour-lights/view/')) throw new Error(`link ${link}`);
  });

  await run.step('an edit renames the open page and the list', async () => {
    await byTitle('Edit event').click();
    await page.getByLabel('Event name').fill('Harbour Lights at Dusk');
    await page.getByRole('button', { name: 'Save changes' }).click();
    await run.visible('Event updated');
    await page.getByRole('heading', { name: 'Harbour Lights at Dusk' }).waitFor();
  });

  await run.step('a reload reads the open event afresh: published, with its covers', async () => {
    // What local storage kept of the open event is its id and name only.
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('currentEvent')));
    if (Object.keys(stored).sort().join() !== 'id,name' || stored.id !== ev.id) throw new Error(JSON.stringify(stored));
    await page.reload();
    await page.getByRole('heading', { name: 'Harbour Lights at Dusk' }).waitFor({ timeout: 20_000 });
    await page.getByRole('button', { name: 'Update gallery' }).waitFor();
    await page.getByRole('tab', { name: 'Cover' }).click();
    await page.getByAltText('landscape cover').waitFor();
    await page.getByRole('button', { name: 'Back', exact: true }).click();
    await tile(ev.id).getByText('Harbour Lights at Dusk', { exact: true }).waitFor();
  });

  await run.step('a failed listing shows the failure and a retry, not an empty studio', async () => {
    const outage = JSON.stringify({ kind: 'database', message: 'Database error: connection refused' });
    await page.route('**/ipc/get_all_events', (route) => route.fulfill({ status: 400, contentType: 'application/json', body: outage }));
    await page.reload();
    const alert = page.getByRole('alert').filter({ hasText: 'Could not load events' });
    await alert.waitFor({ timeout: 30_000 });
    if (!(await alert.innerText()).includes('Database error: connection refused')) throw new Error(await alert.innerText());
    if (await page.getByText(/^No events (yet|match your filters)$/).count()) throw new Error('the outage reads as an empty studio');
    await page.unroute('**/ipc/get_all_events');
    await alert.getByRole('button', { name: 'Retry' }).click();
    await tile(ev.id).waitFor();
    await alert.waitFor({ state: 'detached' });
  });

  await run.step('"Start server" shows why the face server did not start', async () => {
    await tile(ev.id).click();
    await page.getByRole('tab', { name: 'Faces' }).click();
    await page.getByRole('button', { name: 'Start server' }).click();
    const reason = page.getByRole('alert').filter({ hasText: 'Last error:' });
    await reason.waitFor({ timeout: 60_000 });
    console.log(`      ${await reason.innerText()}`);
    await page.getByRole('button', { name: 'Back', exact: true }).click();
  });

  await run.step('after a wipe the list and the statistics show nothing of what was deleted', async () => {
    await nav('Settings');
    await page.getByRole('tab', { name: 'Config' }).click();
    const eventsStat = page.getByText('MongoDB events', { exact: true }).locator('xpath=..');
    await eventsStat.getByText('1', { exact: true }).waitFor({ timeout: 20_000 });
    await page.getByRole('button', { name: 'Clear MongoDB' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Clear MongoDB', exact: true }).click();
    await run.visible('Done');
    await eventsStat.getByText('0', { exact: true }).waitFor({ timeout: 20_000 });
    await nav('Events');
    await run.visible('No events yet');
    if (await tile(ev.id).count()) throw new Error('the wiped event is still listed');
  });

  await run.step('a second account after sign-out sees nothing of the first', async () => {
    ev = await run.invoke('create_event', { name: 'Private Garden', date: '2026-07-01', coverImagePath: null });
    await run.invoke('publish_event', { eventId: ev.id });
    await run.invoke('set_view_all_password', { eventId: ev.id, password: 'tulip-secret-77' });
    await run.invoke('create_user', {
      req: { username: 'norvel', password: 'norvel-password', display_name: 'Norvel', is_admin: false },
    });
    // One upload at a time, from before anything is queued: an upload of the second account starts
    // only once the first account's has ended and queued its face job.
    await run.invoke('set_concurrency', { kind: 'upload', n: 1 });
    // An upload of the first account that the object store holds until the second account is in.
    const session = await run.invoke('get_session');
    const prefix = `studios/${session.user_id}/events/${ev.id}/photos/`;
    await run.s3Hook(`hold?prefix=${encodeURIComponent(prefix)}&after=0`, 'POST');
    const photo = await makeJpeg(run.path('garden-secret.jpg'), 800, 600, 'Garden', 'darkgreen');
    await run.invoke('enqueue_upload', {
      eventId: ev.id, filePath: photo, fileHash: null, batchId: null, folderName: null, compressionQuality: null,
    });
    await until('the upload to be held', async () => (await run.s3Hook('held')).held > 0);
    // The face job the upload queues when it ends then waits, counted as queued, whatever the sidecar does.
    await run.invoke('pause_queue', { kind: 'face' });
    await page.reload();
    await tile(ev.id).click();
    await page.getByRole('tab', { name: 'Share' }).click();
    await page.getByLabel('Share link', { exact: true }).waitFor();
    await page.getByRole('button', { name: 'User menu' }).click();
    await page.getByRole('menuitem', { name: 'Logout' }).click();
    await page.getByLabel('Email or username').fill('norvel');
    await page.getByLabel('Password', { exact: true }).fill('norvel-password');
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.getByRole('heading', { name: 'Events' }).waitFor({ timeout: 20_000 });
    await run.visible('No events yet');
    for (const text of ['Private Garden', 'tulip-secret-77']) {
      if (await page.getByText(text).count()) throw new Error(`the second account sees ${text}`);
    }
    if (await tile(ev.id).count()) throw new Error("the first account's event is listed");
    const kept = await page.evaluate(() => [localStorage.getItem('currentEvent'), localStorage.getItem('activeEventTab')]);
    if (kept.some((v) => v !== null)) throw new Error(`local storage keeps ${JSON.stringify(kept)}`);
    await nav('Activity');
    await run.visible('Nothing matches');
  });

  await run.step("the first account's job that finishes after the sign-out stays out of the second's activity", async () => {
    const own = await run.invoke('create_event', { name: 'Norvel Portraits', date: '2026-07-02', coverImagePath: null });
    const upload = async (name) => run.invoke('enqueue_upload', {
      eventId: own.id, filePath: await makeJpeg(run.path(name), 640, 480, name, 'maroon'),
      fileHash: null, batchId: null, folderName: null, compressionQuality: null,
    });
    // Queued behind the first account's held upload: its end comes after every report of that job, and
    // after its face job was queued, on the one ordered event stream.
    await upload('norvel-first.jpg');
    await run.s3Hook('release', 'POST');
    const rows = page.getByTestId('activity-row');
    await rows.filter({ hasText: 'norvel-first.jpg' }).getByText('completed', { exact: true }).waitFor({ timeout: 60_000 });
    if ((await rows.count()) !== 1) throw new Error(`the uploads list ${await rows.allInnerTexts()}`);
    const completed = page.getByText('Completed', { exact: true }).locator('xpath=..');
    await completed.getByText('1', { exact: true }).waitFor();
    await page.getByRole('button', { name: /^Face processing/ }).click();
    await rows.getByText('pending', { exact: true }).waitFor(); // its own face job, in the paused queue
    if ((await rows.count()) !== 1) throw new Error(`the face jobs list ${await rows.allInnerTexts()}`);
    // A heartbeat that counts two queued uploads of its own (it never had two before) was computed
    // after them, when both face jobs were queued: it counts the second account's one face job only.
    await run.invoke('pause_queue', { kind: 'upload' });
    await upload('norvel-second.jpg');
    await upload('norvel-third.jpg');
    const stat = (label) => page.getByText(label, { exact: true }).locator('xpath=..');
    await stat('Uploads in flight').getByText('0 running \u00b7 2 queued', { exact: true }).waitFor({ timeout: 20_000 });
    const faces = await stat('Faces in flight').innerText();
    if (!faces.includes('0/1') || !faces.includes('0 running \u00b7 1 queued')) throw new Error(`faces in flight: ${faces}`);
  });
});
