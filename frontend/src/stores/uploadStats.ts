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

/** What a view keeps between renderings: its own start time (ms) and previous estimate. */
export type UploadTiming = { startMs: number | null; prevEta: number | null };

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

/** One rendering: derives speed, estimate and percentage and returns the view's next timing state. */
export function uploadStatsAt(
  s: UploadSummary,
  timing: UploadTiming,
  nowMs: number,
): { stats: UploadStats; timing: UploadTiming } {
  let { startMs, prevEta } = timing;
  if (s.active && startMs === null) startMs = nowMs;
  if (!s.active) {
    startMs = null;
    prevEta = null;
  }
  const elapsed = startMs !== null && s.active ? Math.max(1, (nowMs - startMs) / 1000) : 0;
  const speedBps = s.bytesDone > 0 && elapsed > 0 ? s.bytesDone / elapsed : 0;
  const remaining = s.pending + s.running;
  let etaSec: number | null = null;
  if (s.active && remaining > 0) {
    if (s.completed > 0 && elapsed > 0) {
      const raw = (elapsed / s.completed) * remaining;
      etaSec = 0.7 * (prevEta ?? raw) + 0.3 * raw;
      prevEta = etaSec;
    } else {
      etaSec = remaining * 1.5;
    }
  } else {
    prevEta = null;
  }
  const pct = s.total === 0 ? 0 : Math.min(100, Math.round(((s.completed + s.duplicates) / s.total) * 100));
  return { stats: { ...s, speedBps, etaSec, pct }, timing: { startMs, prevEta } };
}
