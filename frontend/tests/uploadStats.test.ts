import { describe, expect, it } from 'vitest';
import type { JobStatus, QueueJob } from '../src/bridge/frameBatcher';
import { idleTiming, summarizeUploads, toCompressionQuality, uploadStatsAt } from '../src/stores/uploadStats';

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
    const first = uploadStatsAt(s, { ...idleTiming(), startMs: 0 }, 20_000);
    expect(first.stats.etaSec).toBe(40);
    const second = uploadStatsAt(s, first.timing, 21_000);
    expect(second.stats.etaSec).toBeCloseTo(40.6, 10);
  });

  it.each([
    ['nothing completed: no estimate yet', jobsOf('pending', 'pending', 'pending', 'pending', 'pending', 'pending'), { etaSec: null, pct: 0 }],
    ['duplicates count as done', jobsOf('completed', 'completed', 'completed', 'duplicate'), { etaSec: null, pct: 100 }],
    ['a cancelled record keeps it below 100', jobsOf('completed', 'completed', 'completed', 'cancelled'), { pct: 75 }],
    ['a failed record keeps it below 100', jobsOf('completed', 'duplicate', 'completed', 'failed'), { pct: 75 }],
    ['no records', [], { pct: 0, etaSec: null, speedBps: 0 }],
  ])('%s', (_name, jobs, want) => {
    const { stats } = uploadStatsAt(summarizeUploads(jobs), idleTiming(), 1_000);
    expect(stats).toMatchObject(want);
  });

  // A tab opened mid-batch: 5 MB finished before it, then 2 MB and one file within 2 s.
  it('counts only what moved since the period began', () => {
    const before = [job('completed', { bytes_done: 5_000_000 }), job('running', { bytes_done: 0 }), job('pending'), job('pending')];
    const opened = uploadStatsAt(summarizeUploads(before), idleTiming(), 100_000);
    expect(opened.timing).toMatchObject({ startMs: 100_000, startBytes: 5_000_000, startDone: 1 });
    expect(opened.stats).toMatchObject({ speedBps: 0, etaSec: null });

    const later = [job('completed', { bytes_done: 5_000_000 }), job('completed', { bytes_done: 2_000_000 }), job('running'), job('pending')];
    const { stats } = uploadStatsAt(summarizeUploads(later), opened.timing, 102_000);
    expect(stats.speedBps).toBe(1_000_000);
    // One file in 2 s, two left.
    expect(stats.etaSec).toBe(4);
  });

  it('clamps the elapsed time to 1 s and rebases when records are cleared', () => {
    const s = summarizeUploads([job('running', { bytes_done: 3_000 }), job('pending')]);
    const start = { ...idleTiming(), startMs: 50_000, startBytes: 1_000 };
    expect(uploadStatsAt(s, start, 50_200).stats.speedBps).toBe(2_000);
    const cleared = uploadStatsAt(s, { ...start, startBytes: 9_000 }, 52_000);
    expect(cleared.timing.startBytes).toBe(3_000);
    expect(cleared.stats.speedBps).toBe(0);
  });

  it('forgets the period and the estimate when nothing is left', () => {
    const done = summarizeUploads(jobsOf('completed'));
    expect(uploadStatsAt(done, { startMs: 5, startBytes: 3, startDone: 1, prevEta: 12 }, 10_000).timing).toEqual(idleTiming());
  });
});
