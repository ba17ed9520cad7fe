import { describe, expect, it } from 'vitest';
import {
  applyQueueStatus,
  flushQueueEvents,
  pushFaceEvent,
  pushJobAction,
  pushUploadEvent,
  type QueueSetter,
  type QueueSlice,
} from '../src/bridge/frameBatcher';

function store() {
  const state: QueueSlice = { jobs: new Map(), uploadPaused: false, facePaused: false };
  let updates = 0;
  const set: QueueSetter = (fn) => {
    updates++;
    Object.assign(state, fn(state));
  };
  return { state, set, updates: () => updates };
}

const E = 'e'.repeat(24);

describe('frame batcher', () => {
  it('applies every event of a frame in one update, in arrival order', () => {
    const s = store();
    pushUploadEvent(s.set, { type: 'upload_enqueued', job_id: 'u1', event_id: E, file_path: '/a.jpg', batch_id: 'b' });
    pushUploadEvent(s.set, { type: 'upload_started', job_id: 'u1' });
    pushUploadEvent(s.set, { type: 'upload_progress', job_id: 'u1', bytes_done: 5, bytes_total: 10 });
    pushFaceEvent(s.set, { type: 'face_enqueued', job_id: 'f1', event_id: E, photo_id: 'p1' });
    expect(s.updates()).toBe(0);
    flushQueueEvents(s.set);
    expect(s.updates()).toBe(1);
    expect(s.state.jobs.get('u1')).toEqual({
      job_id: 'u1',
      kind: 'upload',
      event_id: E,
      file_path: '/a.jpg',
      batch_id: 'b',
      status: 'running',
      attempts: 1,
      bytes_done: 5,
      bytes_total: 10,
    });
    expect(s.state.jobs.get('f1')).toMatchObject({ kind: 'face', photo_id: 'p1', status: 'pending', batch_id: null });
    flushQueueEvents(s.set);
    expect(s.updates()).toBe(1);
  });

  it('flushes by itself at the next frame', async () => {
    const s = store();
    pushUploadEvent(s.set, { type: 'upload_progress', job_id: 'u9', bytes_done: 1, bytes_total: 2 });
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    expect(s.state.jobs.get('u9')).toMatchObject({ status: 'running', attempts: 1 });
    expect(s.updates()).toBe(1);
  });

  it('keeps untouched records as the same objects', () => {
    const s = store();
    pushUploadEvent(s.set, { type: 'upload_enqueued', job_id: 'a' });
    pushUploadEvent(s.set, { type: 'upload_enqueued', job_id: 'b' });
    flushQueueEvents(s.set);
    const a = s.state.jobs.get('a');
    const b = s.state.jobs.get('b');
    pushUploadEvent(s.set, { type: 'upload_started', job_id: 'b' });
    flushQueueEvents(s.set);
    expect(s.state.jobs.get('a')).toBe(a);
    expect(s.state.jobs.get('b')).not.toBe(b);
    expect(b?.status).toBe('pending');
  });

  it.each([
    [[{ type: 'upload_failed', will_retry: true, attempts: 2, error: 'timeout' }], { status: 'failed', attempts: 2, error: 'timeout' }],
    [[{ type: 'upload_failed', will_retry: false, attempts: 3 }], { status: 'deadlettered', attempts: 3 }],
    [[{ type: 'upload_failed', will_retry: true, attempts: 1 }, { type: 'upload_started' }], { status: 'running', attempts: 2 }],
    [[{ type: 'upload_started' }, { type: 'upload_progress' }, { type: 'upload_completed' }], { status: 'completed', attempts: 1 }],
    [[{ type: 'upload_completed' }], { status: 'completed', attempts: 1 }],
    [[{ type: 'upload_enqueued' }], { status: 'pending', attempts: 0 }],
    [[{ type: 'upload_duplicate' }], { status: 'duplicate' }],
    [[{ type: 'upload_progress', bytes_done: 3, bytes_total: 8 }, { type: 'upload_completed' }], { status: 'completed', bytes_done: 8 }],
    [[{ type: 'something_new' }], { status: 'pending' }],
  ])('upload events %j', (events, expected) => {
    const s = store();
    for (const e of events) pushUploadEvent(s.set, { job_id: 'j', ...e });
    flushQueueEvents(s.set);
    expect(s.state.jobs.get('j')).toMatchObject(expected);
  });

  it('leaves the byte counts absent when a job completes without progress', () => {
    const s = store();
    pushUploadEvent(s.set, { type: 'upload_completed', job_id: 'j' });
    flushQueueEvents(s.set);
    const job = s.state.jobs.get('j')!;
    expect(job.status).toBe('completed');
    expect('bytes_done' in job).toBe(false);
    expect('bytes_total' in job).toBe(false);
  });

  it('folds face events', () => {
    const s = store();
    pushFaceEvent(s.set, { type: 'face_started', job_id: 'f', photo_id: 'p' });
    pushFaceEvent(s.set, { type: 'face_completed', job_id: 'f', faces_found: 4 });
    pushFaceEvent(s.set, { type: 'face_failed', job_id: 'g', will_retry: false, error: 'bad image' });
    flushQueueEvents(s.set);
    expect(s.state.jobs.get('f')).toMatchObject({ kind: 'face', status: 'completed', faces_found: 4, photo_id: 'p' });
    expect(s.state.jobs.get('g')).toMatchObject({ status: 'deadlettered', error: 'bad image' });
  });

  it('cancels only jobs it knows and ignores other job actions', () => {
    const s = store();
    pushJobAction(s.set, { type: 'job_cancelled', job_id: 'ghost' });
    pushUploadEvent(s.set, { type: 'upload_started', job_id: 'real' });
    pushJobAction(s.set, { type: 'job_stuck', job_id: 'real' });
    pushJobAction(s.set, { type: 'job_cancelled', job_id: 'real' });
    flushQueueEvents(s.set);
    expect(s.state.jobs.has('ghost')).toBe(false);
    expect(s.state.jobs.get('real')?.status).toBe('cancelled');
  });

  it('applies queue status at once', () => {
    const s = store();
    applyQueueStatus(s.set, { type: 'queue_paused', kind: 'upload' });
    expect(s.state.uploadPaused).toBe(true);
    applyQueueStatus(s.set, { type: 'queue_paused', kind: 'face' });
    applyQueueStatus(s.set, { type: 'queue_drained', kind: 'face' });
    expect(s.state.facePaused).toBe(true);
    applyQueueStatus(s.set, { type: 'queue_resumed', kind: 'face' });
    expect(s.state).toMatchObject({ uploadPaused: true, facePaused: false });
  });
});
