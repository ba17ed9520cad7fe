// End-to-end: the main road by keyboard alone, in Chromium against the real executable on the browser
// bridge: sign in, open an event from its tile, its gallery, a photo in the viewer and back, rename the
// event in its dialog, delete an event from the list through its confirmation, and send the new-event
// form with Enter. No pointer is used.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { Run, makeJpeg } from './harness.mjs';

Run.main('keyboard', async (run) => {
  await run.startS3();
  await run.startApp();
  const page = await run.browser();
  const shot = (name) => page.screenshot({ path: join(run.out, `${name}.png`), fullPage: true });

  // What has the focus: its accessible name as far as the test needs it.
  const focused = () =>
    page.evaluate(() => {
      const el = document.activeElement;
      if (!el) return '';
      const labelled = el.getAttribute('aria-labelledby');
      const byId = labelled ? document.getElementById(labelled)?.textContent : null;
      const label = el.id ? document.querySelector(`label[for="${el.id}"]`)?.textContent : null;
      return (el.getAttribute('aria-label') ?? byId ?? label ?? el.getAttribute('title') ?? el.textContent ?? '').trim();
    });
  /** Presses Tab until the focused element's name is `name`; fails after `max` presses. */
  const tabTo = async (name, max = 80) => {
    for (let i = 0; i < max; i++) {
      await page.keyboard.press('Tab');
      if ((await focused()) === name) return;
    }
    throw new Error(`Tab never reached ${JSON.stringify(name)} (last: ${JSON.stringify(await focused())})`);
  };

  await run.invoke('login', { username: run.username, password: run.password });
  const folder = run.path('photos');
  mkdirSync(folder, { recursive: true });
  for (const [i, n] of ['dock.jpg', 'lantern.jpg'].entries()) await makeJpeg(join(folder, n), 900, 600, n, ['teal', 'maroon'][i]);
  const ev = await run.invoke('create_event', { name: 'Quay Market', date: '2026-05-02', coverImagePath: null });
  await run.invoke('create_event', { name: 'Old Mill', date: '2026-04-01', coverImagePath: null });
  const summary = await run.invoke('upload_photos_from_folder', { eventId: ev.id, folderPath: folder });
  if (summary.total_uploaded !== 2) throw new Error(JSON.stringify(summary));
  await run.invoke('logout');
  await run.invoke('clear_persisted_session');

  await run.step('sign in with the keyboard', async () => {
    await page.goto(run.url);
    await page.getByLabel('Email or username').waitFor();
    // The user-name field has the focus when the screen shows.
    if ((await focused()) !== 'Email or username') throw new Error(`focus on ${await focused()}`);
    await page.keyboard.type(run.username);
    await page.keyboard.press('Tab');
    await page.keyboard.type(run.password);
    await page.keyboard.press('Enter');
    await page.getByRole('heading', { name: 'Events' }).waitFor({ timeout: 20_000 });
  });

  await run.step('open the event from its tile with Enter', async () => {
    await tabTo('Quay Market');
    await shot('02b-tile-focused');
    await page.keyboard.press('Enter');
    await page.getByRole('heading', { name: 'Quay Market' }).waitFor();
  });

  await run.step('the gallery tab, a photo in the viewer, arrows and Escape', async () => {
    await tabTo('Gallery');
    await page.keyboard.press('Enter');
    await run.visible('2 photos');
    await tabTo('dock.jpg');
    await page.keyboard.press('Enter');
    await page.getByTestId('viewer-caption').getByText('dock.jpg').waitFor();
    await page.keyboard.press('ArrowRight');
    await page.getByTestId('viewer-caption').getByText('lantern.jpg').waitFor();
    await shot('03b-viewer');
    await page.keyboard.press('Escape');
    await page.getByTestId('photo-viewer').waitFor({ state: 'detached' });
    // The tile's own actions are reachable from it.
    await tabTo('Open original', 3);
  });

  await run.step('rename the event in its dialog; Escape closes a dialog', async () => {
    await tabTo('Edit event');
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name: 'Edit event' });
    await dialog.waitFor();
    if ((await dialog.getAttribute('aria-modal')) !== 'true') throw new Error('the dialog is not modal');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    // The focus comes back to the button that opened it.
    if ((await focused()) !== 'Edit event') throw new Error(`focus on ${await focused()}`);
    await page.keyboard.press('Enter');
    await dialog.waitFor();
    if ((await focused()) !== 'Event name') throw new Error(`focus on ${await focused()}`);
    await page.keyboard.press('ControlOrMeta+A');
    await page.keyboard.type('Quay Night Market');
    await shot('04b-edit-dialog');
    await tabTo('Save changes', 10);
    await page.keyboard.press('Enter');
    await page.getByRole('heading', { name: 'Quay Night Market' }).waitFor();
  });

  await run.step('back to the list and delete an event through its confirmation', async () => {
    await tabTo('Back');
    await page.keyboard.press('Enter');
    await page.getByRole('heading', { name: 'Events' }).waitFor();
    await tabTo('Old Mill');
    // The tile's Edit and Delete show for the keyboard as for the pointer.
    await tabTo('Delete event', 3);
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name: 'Delete "Old Mill"?' });
    await dialog.waitFor();
    await shot('05b-confirm');
    // The confirmation opens on Cancel; the focus stays inside it.
    if ((await focused()) !== 'Cancel') throw new Error(`focus on ${await focused()}`);
    await page.keyboard.press('Tab');
    if ((await focused()) !== 'Delete event') throw new Error(`focus on ${await focused()}`);
    await page.keyboard.press('Tab');
    if ((await focused()) !== 'Cancel') throw new Error(`the focus left the dialog for ${await focused()}`);
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Enter');
    await run.visible('Event deleted');
    await page.locator('[data-event-id]').filter({ hasText: 'Old Mill' }).waitFor({ state: 'detached' });
  });

  await run.step('Enter in the new-event form sends it once its name is long enough', async () => {
    await tabTo('New event');
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name: 'New event' });
    await dialog.waitFor();
    if ((await focused()) !== 'Event name') throw new Error(`focus on ${await focused()}`);
    // One character is not a name: Enter does nothing while "Create event" is disabled.
    await page.keyboard.type('H');
    await page.keyboard.press('Enter');
    await dialog.getByText('Event name', { exact: true }).waitFor();
    await page.keyboard.type('arbour Lights');
    await page.keyboard.press('Enter');
    await page.getByRole('heading', { name: 'Harbour Lights' }).waitFor();
    const named = (await run.invoke('get_all_events')).filter((e) => e.name.startsWith('H'));
    if (named.length !== 1 || named[0].name !== 'Harbour Lights') throw new Error(JSON.stringify(named.map((e) => e.name)));
  });
});
