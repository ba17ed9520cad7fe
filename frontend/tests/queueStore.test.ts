// The queue store against a back end at the transport level: subscription, heartbeat, status
// refreshes and the local clearing rules.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Transport } from '../src/bridge/transport';

const E1 = 'a'.repeat(24);
const E2 = 'b'.repeat(24);
// The signed-in user, whose jobs the page shows, and another.
const U = '1'.repeat(24);
const U2 = '2'.repeat(24);
const STATUS = { upload_paused: false, face_paused: false, upload_concurrency: 10, face_concurrency: 4 };

type Mod = {
  store: typeof import('../src/stores/queue');
  transport: typeof import('../src/bridge/transport');
  batcher: typeof import('../src/bridge/frameBatcher');
};

// Every test gets its own page, with U signed in: the store and the subscription promise are module state.
async function page(): Promise<Mod> {
  vi.resetModules();
  const m = {
    store: await import('../src/stores/queue'),
    transport: await import('../src/bridge/transport'),
    batcher: await import('../src/bridge/frameBatcher'),
  };
  m.store.useQueueStore.getState().setViewer({ userId: U, isAdmin: false });
  return m;
}

function backend(m: Mod, handlers: Record<string, (a: Record<string, unknown>) => unknown>, listenFails = 0) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  let deliver: ((event: string, payload: unknown) => void) | null = null;
  let failures = listenFails;
  const t: Transport = {
    kind: 'browser',
    async invoke(cmd, args) {
      const a = (args ?? {}) as Record<string, unknown>;
      calls.push({ cmd, args: a });
      // A back end that holds no jobs unless the test says otherwise.
      const h = handlers[cmd] ?? (cmd === 'get_queue_jobs' ? () => [] : undefined);
      if (!h) throw { kind: 'unknown', message: `no command ${cmd}` };
      return h(a);
    },
    async listen(d) {
      if (failures > 0) {
        failures--;
        throw new Error('event stream refused');
      }
      deliver = d;
    },
  };
  m.transport.setTransport(t);
  return { calls, emit: (e: string, p: unknown) => deliver?.(e, p), names: () => calls.map((c) => c.cmd) };
}

function flush(m: Mod) {
  m.batcher.flushQueueEvents((fn) => m.store.useQueueStore.setState(fn(m.store.useQueueStore.getState())));
}

beforeEach(() => {
  vi.useRealTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('notices', () => {
  it('reads the notices of the status, and none from an answer without them or with odd members', async () => {
    const m = await page();
    const q = m.store.useQueueStore;
    backend(m, { queue_status: () => ({ ...STATUS, notices: { journal_lost: 2, held_upload: 300, held_face: 1, store: 'empty' } }) });
    await q.getState().refreshStatus();
    expect(q.getState().notices).toEqual({ journal_lost: 2, held_upload: 300, held_face: 1, store: 'empty', waiting: [] });
    backend(m, { queue_status: () => STATUS });
    await q.getState().refreshStatus();
    expect(q.getState().notices).toEqual(m.store.emptyNotices());
    expect(m.store.readNotices({ journal_lost: -1, held_upload: '3', held_face: 2.5, store: '' })).toEqual({
      journal_lost: 0,
      held_upload: 0,
      held_face: 2,
      store: null,
      waiting: [],
    });
  });
});

describe('subscription', () => {
  it('shares one promise between calls made while subscribing, and refreshes the status once', async () => {
    const m = await page();
    const b = backend(m, { queue_status: () => ({ ...STATUS, upload_paused: true, upload_concurrency: 7 }) });
    const q = m.store.useQueueStore.getState();
    const first = q.ensureSubscribed();
    expect(q.ensureSubscribed()).toBe(first);
    await first;
    expect(q.ensureSubscribed()).toBe(first);
    expect(b.names()).toEqual(['queue_status', 'get_queue_jobs']);
    expect(m.store.useQueueStore.getState()).toMatchObject({ uploadPaused: true, uploadConcurrency: 7 });
  });

  it('tries again after a failed subscription, and the events then reach the store once', async () => {
    vi.useFakeTimers();
    const m = await page();
    const b = backend(m, { queue_status: () => STATUS }, 1);
    const q = m.store.useQueueStore.getState();
    await expect(q.ensureSubscribed()).rejects.toThrow('event stream refused');
    // The store retries on its own after a pause.
    await vi.advanceTimersByTimeAsync(5000);
    b.emit('queue-status', { type: 'queue_paused', kind: 'face' });
    b.emit('upload-progress', { type: 'upload_enqueued', job_id: 'u1', event_id: E1, file_path: '/a.jpg', batch_id: null, user_id: U });
    flush(m);
    const s = m.store.useQueueStore.getState();
    expect(s.facePaused).toBe(true);
    expect([...s.jobs.keys()]).toEqual(['u1']);
    expect(b.names()).toEqual(['queue_status', 'get_queue_jobs']);
  });

  it('lists the jobs the back end holds when the page loads, and events go on from there', async () => {
    const m = await page();
    const held = [
      { job_id: 'u-wait', kind: 'upload', event_id: E1, file_path: '/a.jpg', folder_name: 'Day 2', batch_id: 'b', status: 'pending', attempts: 0, user_id: U },
      { job_id: 'f-run', kind: 'face', event_id: E1, photo_id: 'p1', batch_id: null, status: 'running', attempts: 2, user_id: U },
      { job_id: 'theirs', kind: 'upload', event_id: E2, file_path: '/b.jpg', batch_id: null, status: 'pending', attempts: 0, user_id: U2 },
      { job_id: 'odd', kind: 'upload', event_id: E1, status: 'exploded', attempts: 0, user_id: U },
    ];
    let answer: (v: unknown) => void = () => {};
    const b = backend(m, { queue_status: () => STATUS, get_queue_jobs: () => new Promise((r) => (answer = r)) });
    const done = m.store.useQueueStore.getState().ensureSubscribed();
    await vi.waitFor(() => expect(b.names()).toContain('get_queue_jobs'));
    // An event that lands before the read's answer is newer than what the read holds.
    b.emit('face-progress', { type: 'face_completed', job_id: 'f-run', event_id: E1, photo_id: 'p1', faces_found: 2, user_id: U });
    flush(m);
    answer(held);
    await done;
    const jobs = m.store.useQueueStore.getState().jobs;
    expect([...jobs.keys()]).toEqual(['u-wait', 'f-run']);
    expect(jobs.get('u-wait')).toMatchObject({ status: 'pending', file_path: '/a.jpg', folder_name: 'Day 2', batch_id: 'b' });
    expect(jobs.get('f-run')).toMatchObject({ status: 'completed', attempts: 2, faces_found: 2 });
    b.emit('upload-progress', { type: 'upload_started', job_id: 'u-wait', event_id: E1, file_path: '/a.jpg', user_id: U });
    flush(m);
    expect(m.store.useQueueStore.getState().jobs.get('u-wait')).toMatchObject({ status: 'running', attempts: 1 });
  });

  it('reads the jobs of a user who signs in on a page already subscribed', async () => {
    const m = await page();
    const q = m.store.useQueueStore;
    q.getState().setViewer(null);
    const b = backend(m, {
      queue_status: () => STATUS,
      get_queue_jobs: () => [{ job_id: 'u1', kind: 'upload', event_id: E1, file_path: '/a.jpg', batch_id: null, status: 'pending', attempts: 0, user_id: U }],
    });
    await q.getState().ensureSubscribed();
    expect(q.getState().jobs.size).toBe(0);
    q.getState().setViewer({ userId: U, isAdmin: false });
    await vi.waitFor(() => expect([...q.getState().jobs.keys()]).toEqual(['u1']));
    expect(b.names().filter((n) => n === 'get_queue_jobs').length).toBe(1);
  });

  it.each([
    [{ type: 'heartbeat', upload_pending: 3, upload_running: 2, upload_failed: 1, face_pending: 4, face_running: 1 }, 0],
    [{ type: 'heartbeat', upload_pending: 3, upload_running: 2, upload_failed: 1, face_pending: 4, face_running: 1, face_failed: 5 }, 5],
  ])('takes a heartbeat whole, a missing counter as 0 (%#)', async (payload, faceFailed) => {
    const m = await page();
    const b = backend(m, { queue_status: () => STATUS });
    await m.store.useQueueStore.getState().ensureSubscribed();
    b.emit('queue-heartbeat', payload);
    expect(m.store.useQueueStore.getState().heartbeat).toEqual({
      upload_pending: 3,
      upload_running: 2,
      upload_failed: 1,
      face_pending: 4,
      face_running: 1,
      face_failed: faceFailed,
    });
  });

  it('reads the status again when the window gains focus or the page shows again', async () => {
    const m = await page();
    let status = STATUS;
    const b = backend(m, { queue_status: () => status });
    await m.store.useQueueStore.getState().ensureSubscribed();
    status = { upload_paused: true, face_paused: true, upload_concurrency: 12, face_concurrency: 2 };
    window.dispatchEvent(new Event('focus'));
    await vi.waitFor(() => expect(m.store.useQueueStore.getState().faceConcurrency).toBe(2));
    expect(m.store.useQueueStore.getState()).toMatchObject({ uploadPaused: true, facePaused: true, uploadConcurrency: 12 });
    document.dispatchEvent(new Event('visibilitychange'));
    await vi.waitFor(() => expect(b.names().filter((n) => n === 'queue_status').length).toBeGreaterThanOrEqual(3));
  });
});

describe('whose jobs', () => {
  const ADMIN = '3'.repeat(24);
  async function subscribed() {
    const m = await page();
    const b = backend(m, { queue_status: () => STATUS });
    await m.store.useQueueStore.getState().ensureSubscribed();
    const q = m.store.useQueueStore;
    const ids = () => [...q.getState().jobs.keys()];
    return { m, b, q, ids };
  }

  it.each([
    ['its user', { userId: U, isAdmin: false }, ['mine']],
    ['another user', { userId: U2, isAdmin: false }, ['theirs']],
    ['an administrator', { userId: ADMIN, isAdmin: true }, ['mine', 'theirs', 'unowned']],
    ['nobody', null, []],
  ] as [string, { userId: string; isAdmin: boolean } | null, string[]][])('a job is shown to %s', async (_who, viewer, shown) => {
    const { m, b, q, ids } = await subscribed();
    q.getState().setViewer(viewer);
    b.emit('upload-progress', { type: 'upload_enqueued', job_id: 'mine', event_id: E1, file_path: '/a.jpg', user_id: U });
    b.emit('face-progress', { type: 'face_started', job_id: 'theirs', event_id: E2, photo_id: 'p', user_id: U2 });
    b.emit('upload-progress', { type: 'upload_progress', job_id: 'unowned', event_id: E1, bytes_done: 1, bytes_total: 2 });
    b.emit('queue-job', { type: 'job_cancelled', job_id: 'mine', kind: 'upload', user_id: U2 });
    flush(m);
    expect(ids()).toEqual(shown);
    // A cancel named by another user's record leaves the job as it is.
    if (shown.includes('mine')) expect(q.getState().jobs.get('mine')?.status).toBe(viewer?.isAdmin ? 'cancelled' : 'pending');
  });

  it("drops the previous user's events that arrive after sign-out, buffered or late, and after another signs in", async () => {
    const { m, b, q, ids } = await subscribed();
    b.emit('upload-progress', { type: 'upload_enqueued', job_id: 'u1', event_id: E1, file_path: '/a.jpg', user_id: U });
    // Sign-out before the frame that would apply it; the job reports on afterwards.
    q.getState().reset();
    flush(m);
    b.emit('upload-progress', { type: 'upload_completed', job_id: 'u1', event_id: E1, photo_id: 'p', user_id: U });
    b.emit('face-progress', { type: 'face_enqueued', job_id: 'f1', event_id: E1, photo_id: 'p', user_id: U });
    flush(m);
    expect(ids()).toEqual([]);
    q.getState().setViewer({ userId: U2, isAdmin: false });
    b.emit('face-progress', { type: 'face_completed', job_id: 'f1', event_id: E1, photo_id: 'p', faces_found: 3, user_id: U });
    b.emit('upload-progress', { type: 'upload_enqueued', job_id: 'u2', event_id: E2, file_path: '/b.jpg', user_id: U2 });
    flush(m);
    expect(ids()).toEqual(['u2']);
  });
});

describe('actions', () => {
  async function withJobs() {
    const m = await page();
    const b = backend(m, {
      queue_status: () => STATUS,
      clear_completed: () => 4,
      set_concurrency: ({ n }) => {
        if (n === 99) throw { kind: 'validation', message: 'Validation error: no' };
        return null;
      },
      enqueue_upload: () => 'new-job',
    });
    await m.store.useQueueStore.getState().ensureSubscribed();
    const up = (id: string, ev: string, type: string, extra = {}) =>
      b.emit('upload-progress', { type, job_id: id, event_id: ev, ...extra, user_id: U });
    const face = (id: string, ev: string, type: string, extra = {}) =>
      b.emit('face-progress', { type, job_id: id, event_id: ev, photo_id: `p-${id}`, ...extra, user_id: U });
    up('u-pend', E1, 'upload_enqueued', { file_path: '/a.jpg', folder_name: 'Day 2' });
    up('u-run', E1, 'upload_started', { file_path: '/b.jpg' });
    up('u-done', E2, 'upload_completed');
    up('u-fail', E1, 'upload_failed', { error: 'boom', attempts: 1, will_retry: true });
    up('u-dead', E2, 'upload_failed', { error: 'boom', attempts: 3, will_retry: false });
    up('u-dup', E1, 'upload_duplicate', { existing_photo_id: 'x' });
    face('f-dead', E2, 'face_failed', { error: 'nope', attempts: 3, will_retry: false });
    face('f-fail', E1, 'face_failed', { error: 'nope', attempts: 1, will_retry: true });
    face('f-done', E1, 'face_completed', { faces_found: 2 });
    b.emit('upload-progress', { type: 'upload_enqueued', job_id: 'u-canc', event_id: E1, file_path: '/c.jpg', user_id: U });
    b.emit('queue-job', { type: 'job_cancelled', job_id: 'u-canc', kind: 'upload', user_id: U });
    flush(m);
    return { m, b, q: m.store.useQueueStore };
  }

  it('keeps the folder name an upload was queued for', async () => {
    const { q } = await withJobs();
    expect(q.getState().jobs.get('u-pend')).toMatchObject({ folder_name: 'Day 2', file_path: '/a.jpg' });
    expect(q.getState().jobs.get('u-run')?.folder_name).toBeUndefined();
  });

  it.each([
    [['failed', 'deadlettered'], ['u-fail', 'u-dead', 'f-dead', 'f-fail']],
    [['duplicate'], ['u-dup']],
    [['running', 'cancelled'], ['u-run', 'u-canc']],
  ])('clearByStatus %j removes %j of every event and both kinds, at once', async (statuses, removed) => {
    const { b, q } = await withJobs();
    const before = [...q.getState().jobs.keys()];
    const n = q.getState().clearByStatus(statuses);
    expect(n).toBe(removed.length);
    expect([...q.getState().jobs.keys()]).toEqual(before.filter((id) => !removed.includes(id)));
    expect(b.names()).toEqual(['queue_status', 'get_queue_jobs']);
  });

  it('clearCompleted waits for the back end, then keeps pending, running and failed records', async () => {
    const { b, q } = await withJobs();
    expect(await q.getState().clearCompleted()).toBe(4);
    expect(b.names()).toContain('clear_completed');
    expect([...q.getState().jobs.keys()]).toEqual(['u-pend', 'u-run', 'u-fail', 'f-fail']);
  });

  it('clearCompleted removes nothing when the command fails', async () => {
    const m = await page();
    backend(m, { queue_status: () => STATUS });
    m.store.useQueueStore.setState({ jobs: new Map([['j', { job_id: 'j', kind: 'upload', event_id: E1, batch_id: null, status: 'completed', attempts: 0 }]]) });
    await expect(m.store.useQueueStore.getState().clearCompleted()).rejects.toMatchObject({ kind: 'unknown' });
    expect(m.store.useQueueStore.getState().jobs.size).toBe(1);
  });

  it('setConcurrency refreshes after success only, and passes the rejection on', async () => {
    const { b, q } = await withJobs();
    await q.getState().setConcurrency('upload', 3);
    expect(b.names().slice(-2)).toEqual(['set_concurrency', 'queue_status']);
    await expect(q.getState().setConcurrency('face', 99)).rejects.toMatchObject({ kind: 'validation' });
    expect(b.names().at(-1)).toBe('set_concurrency');
  });

  it.each([
    [25, 25],
    [100, null],
    [undefined, null],
  ])('enqueueFile with quality %j sends compressionQuality %j', async (quality, sent) => {
    const { b, q } = await withJobs();
    expect(await q.getState().enqueueFile(E1, '/x.jpg', undefined, 'Day 2', quality)).toBe('new-job');
    expect(b.calls.at(-1)).toEqual({
      cmd: 'enqueue_upload',
      args: { eventId: E1, filePath: '/x.jpg', fileHash: null, batchId: null, folderName: 'Day 2', compressionQuality: sent },
    });
  });
});
