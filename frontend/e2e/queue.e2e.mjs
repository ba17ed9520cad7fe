// End-to-end: uploads through the background queue, the activity views, face processing and face
// groups, in Chromium against the real executable on the browser bridge with the S3 peer, the
// supervised face sidecar and a fresh embedded store. The file pickers answer from the test
// setting VELDANA_TEST_DIALOG_ANSWERS.
import { spawn } from 'node:child_process';
import { copyFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Run, until } from './harness.mjs';

const repo = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const faces = join(repo, 'tests', 'fixtures', 'faces');
const FONT = '/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf';

function convert(args) {
  return new Promise((resolve, reject) => {
    const p = spawn('convert', args);
    p.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`convert ${args.join(' ')} exited with ${code}`))));
    p.on('error', reject);
  });
}

/** A folder tree of photos with one face each (two people, mirrored and at several sizes), and one broken file. */
async function makeTree(root) {
  const people = ['grace_hopper_512x512.jpg', 'messi5.jpg'];
  const colours = ['#202020', '#303848', '#483830', '#284030'];
  const made = [];
  for (let i = 0; i < 28; i++) {
    const folder = join(root, i < 14 ? 'Ceremony' : 'Reception');
    mkdirSync(folder, { recursive: true });
    const out = join(folder, `IMG_${String(1000 + i)}.jpg`);
    const width = 1600 + (i % 4) * 400;
    await convert([join(faces, people[i % 2]), ...(i % 3 === 0 ? ['-flop'] : []), '-resize', `${width}x`, '-bordercolor',
      colours[i % 4], '-border', `${40 + (i % 5) * 10}`, '-gravity', 'south', '-fill', 'white', '-font', FONT,
      '-pointsize', '28', '-annotate', '+0+6', `IMG_${1000 + i}`, '-quality', '92', out]);
    made.push(out);
  }
  // Not a picture: the upload fails until the file is replaced.
  const broken = join(root, 'Reception', 'IMG_BROKEN.jpg');
  writeFileSync(broken, Buffer.from('this is not a jpeg'.repeat(64)));
  return { made, broken };
}

async function makeFolder(dir, n, label) {
  mkdirSync(dir, { recursive: true });
  for (let i = 0; i < n; i++) await convert(['-size', '1800x1200', `xc:#${(0x334455 + i * 0x070503).toString(16)}`, '-font', FONT, '-pointsize', '90',
      '-fill', 'white', '-gravity', 'center', '-annotate', '0', `${label} ${i}`, '-quality', '90', join(dir, `${label}_${i}.jpg`)]);
}

Run.main('queue', async (run) => {
  const tree = run.path('shoot');
  const { broken } = await makeTree(tree);
  await makeFolder(run.path('extra-a'), 6, 'A');
  await makeFolder(run.path('extra-b'), 6, 'B');

  await run.startS3();
  await run.startApp({
    VELDANA_TEST_DIALOG_ANSWERS: JSON.stringify([tree, run.path('extra-a'), run.path('extra-b')]),
    VELDANA_FACE_MODELS: process.env.VELDANA_FACE_MODELS ?? join(repo, '.cache', 'face-models'),
  });
  const page = await run.browser();
  // The page's clock runs as the real one until a step fixes it (the force-stop window below).
  await page.clock.install();
  const text = (t) => page.getByText(t, { exact: true }).first();
  const button = (name) => page.getByRole('button', { name, exact: true });
  const jobs = async (eventId) => {
    const photos = await run.invoke('get_photos', { eventId });
    return photos.length;
  };
  let eventId = null;

  await run.step('sign in and open a new event on its upload tab', async () => {
    await run.signIn();
    const ev = await run.invoke('create_event', { name: 'Faces Day', date: '2026-06-01' });
    eventId = ev.id;
    await run.invoke('set_concurrency', { kind: 'upload', n: 1 });
    // The object store takes this event's first three photos and holds the next one, so the card has
    // uploads done and the rest waiting until the steps below release it, on a machine of any speed.
    const session = await run.invoke('get_session');
    const prefix = `studios/${session.user_id ?? session.id}/events/${eventId}/photos/`;
    await run.s3Hook(`hold?prefix=${encodeURIComponent(prefix)}&after=3`, 'POST');
    // Face jobs wait until the faces tab starts them.
    await run.invoke('pause_queue', { kind: 'face' });
    await page.reload();
    await text('Faces Day').click();
    await page.getByRole('tab', { name: 'Upload' }).click();
    await text('No uploads yet').waitFor();
  });

  await run.step('pick a folder tree: walk summary, progress card and job table', async () => {
    await page.getByRole('button', { name: /^Folder tree/ }).click();
    await page.getByText(/^Folder tree: \d+ queued · grouped by subfolder · 0 duplicates · 29 found$/).waitFor({ timeout: 30_000 });
    await page.getByText(/^3 done$/).waitFor({ timeout: 60_000 });
    await until('the fourth upload to be held', async () => (await run.s3Hook('held')).held > 0);
    await page.getByTestId('upload-row').first().waitFor();
  });

  await run.step('pause uploads: speed and remaining time stay on the card', async () => {
    await button('Pause uploads').click();
    await button('Resume uploads').waitFor();
    await page.getByTitle('Upload speed').waitFor();
    await page.getByTitle('Estimated time remaining').waitFor();
    const speed = await page.getByTitle('Upload speed').textContent();
    if (!/\d.* (B|KB|MB|GB)\/s$/.test(speed)) throw new Error(`speed reads ${speed}`);
    const eta = await page.getByTitle('Estimated time remaining').textContent();
    if (!/^ETA \d/.test(eta)) throw new Error(`ETA reads ${eta}`);
  });

  await run.step('the activity chip and pop-over while jobs wait', async () => {
    // The upload card shows this event's progress where the chip would cover it: the chip stands aside there.
    if (await page.getByTitle('View activity').count()) throw new Error('the chip covers the upload card');
    await page.getByRole('tab', { name: 'Gallery' }).click();
    const chip = page.getByTitle('View activity');
    await chip.waitFor();
    const chipText = await chip.textContent();
    if (!/\d+ active jobs?/.test(chipText)) throw new Error(`chip reads ${chipText}`);
    await page.getByTitle('Activity', { exact: true }).click();
    await page.getByRole('dialog', { name: 'Activity' }).getByText(/^\d+ active tasks?$/).waitFor();
    await page.getByRole('dialog', { name: 'Activity' }).getByText('Uploads', { exact: true }).waitFor();
    await page.getByRole('tab', { name: 'Upload' }).click();
  });

  await run.step('resume uploads until the tree is in, with the broken file failed', async () => {
    await page.mouse.click(5, 400);
    await run.s3Hook('release', 'POST');
    await button('Resume uploads').click();
    await text('28 done').waitFor({ timeout: 120_000 });
    await page.getByRole('button', { name: /^Retry failed \(1\)$/ }).waitFor({ timeout: 120_000 });
    if ((await jobs(eventId)) !== 28) throw new Error('not every photo is stored');
  });

  await run.step('retry the failed job once its file is fixed', async () => {
    // A file refused for its content gets no Retry of its own; the queue's retry sends it once replaced.
    await page.getByText(/^not an image of a supported format: .*IMG_BROKEN\.jpg$/).waitFor();
    if (await page.getByTitle('Retry', { exact: true }).count()) throw new Error('a Retry is offered for a file that is not a photo');
    copyFileSync(join(faces, 'grace_hopper_512x512.jpg'), broken);
    await page.getByRole('button', { name: /^Retry failed \(1\)$/ }).click();
    await text('1 file re-enqueued').waitFor();
    await text('29 done').waitFor({ timeout: 60_000 });
    const stored = await run.invoke('get_photos', { eventId });
    const fixed = stored.find((p) => p.file_name === 'IMG_BROKEN.jpg');
    if (!fixed) throw new Error('the retried file is not stored');
    if (fixed.folder_name !== 'Reception') throw new Error(`the retry lost its folder: ${fixed.folder_name}`);
  });

  await run.step('stop a paused folder of this event', async () => {
    await run.invoke('pause_queue', { kind: 'upload' });
    await button('Resume uploads').waitFor();
    await page.getByRole('button', { name: /^Select folder/ }).click();
    await page.getByText(/^Folder: 6 queued · 0 duplicates · 6 found$/).waitFor({ timeout: 30_000 });
    await button('Stop this event (6)').click();
    await text('Cancelling…').waitFor();
    await page.getByText(/^cancelled$/).nth(5).waitFor({ timeout: 20_000 });
    if (await button('Stop this event (6)').count()) throw new Error('still shows pending uploads');
  });

  await run.step('force-stop: a second click within 3 s aborts', async () => {
    await page.getByRole('button', { name: /^Select folder/ }).click();
    await page.getByText(/^Folder: 6 queued · 0 duplicates · 6 found$/).waitFor({ timeout: 30_000 });
    // The first stop is answered here without cancelling, so the jobs are still there for the second click.
    await page.route('**/ipc/cancel_event_jobs', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '0' }));
    // The page's time stands still between the two clicks: the second is within 3 s however slow the machine.
    await page.clock.setFixedTime(Date.now());
    await button('Stop this event (6)').click();
    await button('Force stop (6)').click();
    await page.clock.setSystemTime(Date.now());
    await text('Force-stopping…').waitFor();
    await page.getByText(/^cancelled$/).nth(11).waitFor({ timeout: 20_000 });
    await page.unroute('**/ipc/cancel_event_jobs');
    await run.invoke('resume_queue', { kind: 'upload' });
    await button('Pause uploads').waitFor();
  });

  await run.step('the activity page after the uploads', async () => {
    await page.getByTitle('Activity', { exact: true }).click();
    await page.getByRole('dialog', { name: 'Activity' }).getByRole('button', { name: 'View all' }).click();
    await page.getByRole('heading', { name: 'Activity' }).waitFor();
    await text('Live status of every upload and face-processing job.').waitFor();
    await page.getByTestId('activity-row').first().waitFor();
    if (await page.getByTitle('View activity').count()) throw new Error('the chip shows on the Activity page');
  });

  await run.step('faces tab: server ready, start face processing, the jobs run', async () => {
    await page.locator('nav').getByRole('button', { name: 'Events', exact: true }).click();
    await text('Faces Day').click();
    await page.getByRole('tab', { name: 'Faces' }).click();
    await text('Ready').waitFor({ timeout: 60_000 });
    await page.getByTestId('machine-load').waitFor({ timeout: 30_000 });
    await text('Processing queue').waitFor();
    await button('Start face processing').click();
    // The face queue is still paused: the card says so, not that faces are being processed.
    await text('Paused — resume the face queue to go on').waitFor();
    await button('Resume').click();
    await page.getByText(/^All 29 photos processed · \d+ faces detected\.$/).waitFor({ timeout: 180_000 });
  });

  let firstThreshold = null;
  await run.step('face groups with their crops on the face', async () => {
    await button('Run matching').first().click();
    await text('Matching done').waitFor({ timeout: 60_000 });
    await page.getByTestId('face-group').first().waitFor();
    firstThreshold = await page.getByText(/^Clustering at \d+% similarity/).textContent();
    // Each crop is placed from the representative's box in the photo's own pixels.
    const groups = await run.invoke('cluster_faces_in_event', { eventId, similarityThreshold: 0.45 });
    if (groups.length < 2) throw new Error(`${groups.length} groups`);
    const crop = page.getByTestId('face-crop').first();
    await crop.evaluate((img) => img.decode());
    const style = await crop.evaluate((img) => ({ left: parseFloat(img.style.left), width: parseFloat(img.style.width) }));
    const g = groups.sort((a, b) => b.photo_count - a.photo_count)[0].representative_face;
    const k = 56 / Math.max(g.bounding_box.width, g.bounding_box.height);
    if (Math.abs(style.width - g.photo_width * k) > 0.5 || Math.abs(style.left + g.bounding_box.x * k) > 0.5)
      throw new Error(`crop ${JSON.stringify(style)} for ${JSON.stringify(g)}`);
  });

  await run.step('change the grouping threshold and run matching again', async () => {
    await page.evaluate(() => {
      const key = 'veldana-app-settings';
      const stored = JSON.parse(localStorage.getItem(key) ?? '{"state":{},"version":0}');
      stored.state = { ...stored.state, clusteringThreshold: 0.8 };
      localStorage.setItem(key, JSON.stringify(stored));
    });
    await page.reload();
    await page.getByRole('tab', { name: 'Faces' }).click();
    await page.getByText(/^Clustering at 80% similarity/).waitFor();
    if (firstThreshold?.startsWith('Clustering at 80%')) throw new Error('the threshold did not change');
    await button('Run matching').first().click();
    await text('Matching done').waitFor({ timeout: 60_000 });
  });
});
