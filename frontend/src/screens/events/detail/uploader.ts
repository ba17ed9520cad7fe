// The upload tab's arithmetic and texts, apart from its view.
import type { QueueJob } from '../../../bridge/frameBatcher';
import { errorMessage, isAppError } from '../../../bridge/errors';
import { plural } from '../../../app/plural';
import type { BadgeKind } from '../../../ui/Badge';

export type UploadCounts = {
  pending: number;
  running: number;
  done: number;
  failed: number;
  duplicates: number;
  total: number;
  pct: number;
};

export function uploadCounts(jobs: readonly QueueJob[]): UploadCounts {
  const c = { pending: 0, running: 0, done: 0, failed: 0, duplicates: 0, total: 0, pct: 0 };
  for (const j of jobs) {
    c.total++;
    if (j.status === 'pending') c.pending++;
    else if (j.status === 'running') c.running++;
    else if (j.status === 'completed') c.done++;
    else if (j.status === 'duplicate') c.duplicates++;
    else if (j.status === 'failed' || j.status === 'deadlettered') c.failed++;
  }
  c.pct = c.total === 0 ? 0 : Math.round(((c.done + c.duplicates) / c.total) * 100);
  return c;
}

export type FaceCounts = { queued: number; running: number; done: number; failed: number; total: number };

export function faceCounts(jobs: readonly QueueJob[]): FaceCounts {
  const c = { queued: 0, running: 0, done: 0, failed: 0, total: 0 };
  for (const j of jobs) {
    c.total++;
    if (j.status === 'pending') c.queued++;
    else if (j.status === 'running') c.running++;
    else if (j.status === 'completed') c.done++;
    else if (j.status === 'failed' || j.status === 'deadlettered') c.failed++;
  }
  return c;
}

/** "Queued 2 files to "Day 2" · 1 duplicate skipped". */
export function queuedNotice(queued: number, folderName: string | null, duplicates: number): string {
  let t = `Queued ${queued} file${plural(queued, '', 's')}`;
  if (folderName) t += ` to "${folderName}"`;
  if (duplicates > 0) t += ` · ${duplicates} duplicate${plural(duplicates, '', 's')} skipped`;
  return t;
}

export type PendingWalk = { batchId: string; mode: string; hint: string };
export type WalkPayload = {
  type?: unknown;
  event_id?: unknown;
  batch_id?: unknown;
  total_files?: unknown;
  enqueued?: unknown;
  duplicates?: unknown;
  errors?: unknown;
};

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/** Whether a "folder-walk" event is the summary of this event's folder picks at all. */
export const isWalkOf = (p: WalkPayload | null | undefined, eventId: string) =>
  !!p && p.type === 'folder_walk_complete' && p.event_id === eventId && typeof p.batch_id === 'string';

/** "Folder tree: 116 queued · grouped by subfolder · 3 duplicates · 1 errored · 120 found". */
export function walkNotice(walk: PendingWalk, p: WalkPayload): string {
  const errors = num(p.errors);
  return (
    `${walk.mode}: ${num(p.enqueued)} queued${walk.hint} · ${num(p.duplicates)} duplicates` +
    (errors > 0 ? ` · ${errors} errored` : '') +
    ` · ${num(p.total_files)} found`
  );
}

/** The text a failure adds to the error list. */
export function failureText(e: unknown): string {
  if (e instanceof Error || isAppError(e)) return e.message;
  if (typeof e === 'string') return e;
  return 'Unknown error';
}

export const pushError = (list: readonly string[], text: string) => [text, ...list].slice(0, 8);

export const isDuplicateRejection = (e: unknown) => errorMessage(e, '').includes('duplicate');

/** Byte progress of a row, or null when the record has none. */
export function rowPercent(job: QueueJob): { percent: number; indeterminate: boolean } {
  const hasBytes = !!job.bytes_total && job.bytes_done !== undefined && job.bytes_done > 0;
  if (hasBytes) return { percent: Math.min(100, Math.round((job.bytes_done! / job.bytes_total!) * 100)), indeterminate: false };
  return { percent: job.status === 'completed' ? 100 : 0, indeterminate: job.status === 'running' };
}

export function uploadBadge(status: string): BadgeKind {
  if (status === 'completed') return 'live';
  if (status === 'duplicate') return 'amber';
  if (status === 'failed' || status === 'deadlettered') return 'red';
  if (status === 'pending' || status === 'running') return 'blue';
  return 'default';
}

export const IMAGE_FILTER = {
  name: 'Images',
  extensions: ['jpg', 'jpeg', 'png', 'gif', 'webp', 'bmp', 'tiff', 'heic', 'heif'],
};
