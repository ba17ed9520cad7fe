// Upload summary: counts and bytes of the upload records, with speed and remaining time over the active period.
import type { QueueJob } from '../bridge/frameBatcher';

export type UploadSummary = {
  total: number;
  pending: number;
  running: number;
  completed: number;
  duplicates: number;
  failed: number;
  bytesDone: number;
  bytesTotal: number;
  active: boolean;
};

export type UploadStats = UploadSummary & { speedBps: number; etaSec: number | null; pct: number };

/**
 * What a view keeps between renderings: its own start time (ms), the bytes and finished records
 * already counted when the period began, and its previous estimate.
 */
export type UploadTiming = { startMs: number | null; startBytes: number; startDone: number; prevEta: number | null };

export const idleTiming = (): UploadTiming => ({ startMs: null, startBytes: 0, startDone: 0, prevEta: null });

/** A whole number from 1 to 99, or null: null uploads the file as picked, without re-encoding. */
export function toCompressionQuality(value: unknown): number | null {
  if (typeof value !== 'number' || !Number.isFinite(value)) return null;
  const q = Math.floor(value + 0.5);
  return q < 1 || q >= 100 ? null : q;
}

export function summarizeUploads(jobs: readonly QueueJob[], eventId?: string): UploadSummary {
  const s: UploadSummary = {
    total: 0,
    pending: 0,
    running: 0,
    completed: 0,
    duplicates: 0,
    failed: 0,
    bytesDone: 0,
    bytesTotal: 0,
    active: false,
  };
  for (const j of jobs) {
    if (j.kind !== 'upload' || (eventId !== undefined && j.event_id !== eventId)) continue;
    s.total++;
    if (j.status === 'pending') s.pending++;
    else if (j.status === 'running') s.running++;
    else if (j.status === 'completed') s.completed++;
    else if (j.status === 'duplicate') s.duplicates++;
    else if (j.status === 'failed' || j.status === 'deadlettered') s.failed++;
    s.bytesDone += j.bytes_done ?? 0;
    s.bytesTotal += j.bytes_total ?? 0;
  }
  s.active = s.pending + s.running > 0;
  return s;
}

/**
 * One rendering: derives speed, estimate and percentage and returns the view's next timing state.
 * Speed and estimate count only what moved since the active period began: records finished earlier
 * (a tab reopened mid-batch) are no work of this period.
 */
export function uploadStatsAt(
  s: UploadSummary,
  timing: UploadTiming,
  nowMs: number,
): { stats: UploadStats; timing: UploadTiming } {
  const done = s.completed + s.duplicates;
  let { startMs, startBytes, startDone, prevEta } = timing;
  if (!s.active) return { stats: { ...s, speedBps: 0, etaSec: null, pct: percentDone(s) }, timing: idleTiming() };
  if (startMs === null) {
    startMs = nowMs;
    startBytes = s.bytesDone;
    startDone = done;
  }
  // Records cleared from the list take their bytes and counts with them.
  startBytes = Math.min(startBytes, s.bytesDone);
  startDone = Math.min(startDone, done);
  const elapsed = Math.max(1, (nowMs - startMs) / 1000);
  const speedBps = (s.bytesDone - startBytes) / elapsed;
  const remaining = s.pending + s.running;
  const finished = done - startDone;
  let etaSec: number | null = null;
  // No estimate before the period has finished a record: a guess per file is no measure.
  if (finished > 0) {
    const raw = (elapsed / finished) * remaining;
    etaSec = 0.7 * (prevEta ?? raw) + 0.3 * raw;
    prevEta = etaSec;
  }
  return { stats: { ...s, speedBps, etaSec, pct: percentDone(s) }, timing: { startMs, startBytes, startDone, prevEta } };
}

const percentDone = (s: UploadSummary) =>
  s.total === 0 ? 0 : Math.min(100, Math.round(((s.completed + s.duplicates) / s.total) * 100));
