import { describe, expect, it } from 'vitest';
import type { JobStatus, QueueJob } from '../src/bridge/frameBatcher';
import { summarizeUploads, toCompressionQuality, uploadStatsAt } from '../src/stores/uploadStats';

const job = (status: JobStatus, extra: Partial<QueueJob> = {}): QueueJob => ({
  job_id: Math.random().toString(36),
  kind: 'upload',
  event_id: 'e1',
  batch_id: null,
  status,
  attempts: 0,
  ...extra,
});
const jobsOf = (...statuses: JobStatus[]) => statuses.map((s) => job(s));

describe('toCompressionQuality', () => {
  it.each([
    [25, 25],
    [100, null],
    [99.4, 99],
    [99.5, null],
    [0.5, 1],
    [0.4, null],
    [undefined, null],
    [Number.NaN, null],
    ['50', null],
    [Infinity, null],
  ])('%s gives %s', (v, want) => expect(toCompressionQuality(v)).toBe(want));
});

describe('summarizeUploads', () => {
  it('counts per status, sums bytes, keeps one event and skips face records', () => {
    const jobs = [
      job('completed', { bytes_done: 10, bytes_total: 10 }),
      job('running', { bytes_done: 4 }),
      job('deadlettered'),
      job('failed'),
      job('cancelled'),
      job('duplicate'),
      job('pending', { event_id: 'e2', bytes_total: 99 }),
      job('pending', { kind: 'face' }),
    ];
    const s = summarizeUploads(jobs, 'e1');
    expect(s).toMatchObject({ total: 6, running: 1, completed: 1, failed: 2, duplicates: 1, pending: 0 });
    expect(s).toMatchObject({ bytesDone: 14, bytesTotal: 10, active: true });
    expect(summarizeUploads(jobs).total).toBe(7);
  });
});

describe('uploadStatsAt', () => {
  it('smooths the estimate across renderings', () => {
    const s = summarizeUploads(jobsOf('completed', 'completed', 'pending', 'pending', 'pending', 'running'));
    const first = uploadStatsAt(s, { startMs: 0, prevEta: null }, 20_000);
    expect(first.stats.etaSec).toBe(40);
    const second = uploadStatsAt(s, first.timing, 21_000);
    expect(second.stats.etaSec).toBeCloseTo(40.6, 10);
  });

  it.each([
    ['nothing completed: 1.5 s per remaining record', jobsOf('pending', 'pending', 'pending', 'pending', 'pending', 'pending'), { etaSec: 9, pct: 0 }],
    ['duplicates count as done', jobsOf('completed', 'completed', 'completed', 'duplicate'), { etaSec: null, pct: 100 }],
    ['a cancelled record keeps it below 100', jobsOf('completed', 'completed', 'completed', 'cancelled'), { pct: 75 }],
    ['a failed record keeps it below 100', jobsOf('completed', 'duplicate', 'completed', 'failed'), { pct: 75 }],
    ['no records', [], { pct: 0, etaSec: null, speedBps: 0 }],
  ])('%s', (_name, jobs, want) => {
    const { stats } = uploadStatsAt(summarizeUploads(jobs), { startMs: null, prevEta: null }, 1_000);
    expect(stats).toMatchObject(want);
  });

  it('clamps the elapsed time to 1 s right after the start', () => {
    const s = summarizeUploads([job('completed', { bytes_done: 5_000_000 }), job('pending')]);
    const { stats, timing } = uploadStatsAt(s, { startMs: null, prevEta: null }, 123_456);
    expect(timing.startMs).toBe(123_456);
    expect(stats.speedBps).toBe(5_000_000);
  });

  it('forgets the period and the estimate when nothing is left', () => {
    const done = summarizeUploads(jobsOf('completed'));
    expect(uploadStatsAt(done, { startMs: 5, prevEta: 12 }, 10_000).timing).toEqual({ startMs: null, prevEta: null });
  });
});
