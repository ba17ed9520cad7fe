// What the activity views derive from job records and heartbeat counters.
import type { QueueJob } from '../../bridge/frameBatcher';
import { countText } from '../../app/plural';
import type { Heartbeat, QueueKind, QueueNotices, WaitNotice } from '../../stores/queue';
import type { BadgeKind } from '../../ui/Badge';

export type ActivityFilter = 'all' | 'running' | 'waiting' | 'pending' | 'failed' | 'completed';

export const isFailed = (j: QueueJob) => j.status === 'failed' || j.status === 'deadlettered';
export const isActive = (j: QueueJob) => j.status === 'pending' || j.status === 'running';

// The upload worker's refusals of a file for what it holds: the same file fails the same way.
const REFUSED_FILE = /^(not an image of a supported format|not a regular file): /;

/**
 * Whether a failed record's own Retry can change its outcome. A file refused for its content is not
 * offered one: only replacing the file helps, and the queue's "Retry failed" then sends it again.
 */
export const offersRetry = (j: QueueJob) => isFailed(j) && !(j.kind === 'upload' && REFUSED_FILE.test(j.error ?? ''));

/** The hour and minute of a time in milliseconds since the epoch, on the local clock: "10:42". */
export function clockTime(ms: number): string {
  const d = new Date(ms);
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
}

/** The plain words for what work waits for, and since when. */
export function waitText(w: Pick<WaitNotice, 'cause' | 'since'>): string {
  const at = clockTime(w.since);
  if (w.cause === 'store') return `Waiting for the photo store — it has not answered since ${at}; uploads continue when it is back`;
  if (w.cause === 'sidecar')
    return `Waiting for the face service — it has been down since ${at}; face processing continues when it is back`;
  return `Waiting for disk space — the database could not write since ${at}; work continues once it can`;
}

const WAITED_FOR: Record<WaitNotice['cause'], string> = { store: 'the photo store', sidecar: 'the face service', disk: 'disk space' };

/** The same in a few words, for the floating chip: "Waiting for the photo store since 10:42". */
export const waitShort = (w: Pick<WaitNotice, 'cause' | 'since'>) => `Waiting for ${WAITED_FOR[w.cause]} since ${clockTime(w.since)}`;

/**
 * What a job waits for, when it does: a running attempt the back end names as waiting out an
 * outage, or a queued face job while the face service is down (such jobs are held, not run).
 */
export function jobWait(job: QueueJob, notices: QueueNotices | undefined): WaitNotice | null {
  if (!notices) return null;
  for (const w of notices.waiting) {
    if (job.status === 'running' && w.running.includes(job.job_id)) return w;
    if (w.cause === 'sidecar' && job.kind === 'face' && (job.status === 'pending' || job.status === 'failed')) return w;
  }
  return null;
}

export function passesFilter(job: QueueJob, filter: ActivityFilter, notices?: QueueNotices): boolean {
  if (filter === 'all') return true;
  if (filter === 'failed') return isFailed(job) && !jobWait(job, notices);
  const waiting = jobWait(job, notices) !== null;
  if (filter === 'waiting') return waiting;
  if (filter === 'running' || filter === 'pending') return job.status === filter && !waiting;
  return job.status === filter;
}

/** The counts of the status filters; a job that waits for a peer counts as waiting, not running or queued. */
export function filterCounts(jobs: readonly QueueJob[], notices?: QueueNotices): Record<ActivityFilter, number> {
  const c = { all: 0, running: 0, waiting: 0, pending: 0, failed: 0, completed: 0 };
  for (const j of jobs) {
    c.all++;
    if (jobWait(j, notices)) c.waiting++;
    else if (j.status === 'running') c.running++;
    else if (j.status === 'pending') c.pending++;
    else if (j.status === 'completed') c.completed++;
    else if (isFailed(j)) c.failed++;
  }
  return c;
}

/** The last segment of a path, split at "/" or "\". */
export const baseName = (path: string) => path.split(/[/\\]/).pop() ?? path;

/** The activity table's label: the file name, else the photo's or the job's last 8 characters. */
export function jobLabel(job: QueueJob): string {
  if (job.file_path) return baseName(job.file_path);
  if (job.file_name) return job.file_name;
  if (job.photo_id) return job.photo_id.slice(-8);
  return job.job_id.slice(-8);
}

/** The pop-over's label: the file name or the whole job id; "Photo" and 6 characters for a face job of no known name. */
export function popoverLabel(job: QueueJob, kind: QueueKind): string {
  if (kind === 'face') return job.file_name ?? `Photo ${(job.photo_id ?? job.job_id).slice(-6)}`;
  return job.file_path ? baseName(job.file_path) : job.job_id;
}

const bytePercent = (j: QueueJob) =>
  j.bytes_total && j.bytes_done !== undefined ? Math.min(100, Math.round((j.bytes_done / j.bytes_total) * 100)) : null;

export function tablePercent(job: QueueJob): number {
  const b = bytePercent(job);
  if (b !== null) return b;
  return job.status === 'completed' ? 100 : job.status === 'running' ? 50 : 0;
}

export function popoverPercent(job: QueueJob): number {
  const b = bytePercent(job);
  if (b !== null) return b;
  return job.status === 'running' ? 50 : 0;
}

export function statusBadge(status: string): { kind: BadgeKind; text: string } {
  if (status === 'pending' || status === 'running') return { kind: 'blue', text: status };
  if (status === 'completed') return { kind: 'live', text: 'completed' };
  if (status === 'failed' || status === 'deadlettered') return { kind: 'red', text: status };
  return { kind: 'default', text: status };
}

export const inFlight = (running: number, pending: number) => `${running}/${running + pending}`;

export function heartbeatLine(h: Heartbeat): string {
  return `${inFlight(h.upload_running, h.upload_pending)} up · ${inFlight(h.face_running, h.face_pending)} face`;
}

/** The first five active records of a kind, in table order. */
export const firstActive = (jobs: readonly QueueJob[]) => jobs.filter(isActive).slice(0, 5);

/** Why a failed record cannot be queued again, or null when it can. */
export function retryBlocker(job: QueueJob): string | null {
  if (job.kind === 'upload' && !job.file_path)
    return 'The file of this job is not known: the page first heard of it mid-upload, so it cannot be queued again. Pick the file again.';
  if (job.kind === 'face' && !job.photo_id) return 'The photo of this job is not known, so it cannot be queued again.';
  return null;
}

/** One notice of the queues, as the Activity page shows it; `discard` offers to give up held jobs. */
export type QueueNoticeLine = { id: 'store' | 'held' | 'journal' | `wait-${WaitNotice['cause']}`; text: string; discard?: true };

/** What the page must say of the back end's notices: what work waits for, then the database's sentence. */
export function noticeLines(n: QueueNotices): QueueNoticeLine[] {
  const lines: QueueNoticeLine[] = [];
  for (const w of n.waiting) lines.push({ id: `wait-${w.cause}`, text: waitText(w) });
  if (n.store) lines.push({ id: 'store', text: n.store });
  const held = n.held_upload + n.held_face;
  if (held > 0) {
    const parts = [n.held_upload > 0 ? countText(n.held_upload, 'upload') : null, n.held_face > 0 ? countText(n.held_face, 'face job') : null];
    lines.push({
      id: 'held',
      text:
        `${parts.filter(Boolean).join(' and ')} ${held === 1 ? 'is' : 'are'} kept aside: ${held === 1 ? 'its event is' : 'their events are'} not in the database. ` +
        `${held === 1 ? 'That event was' : 'Those events were'} not deleted here (the jobs of an event deleted here are dropped): the database may have lost ${held === 1 ? 'it' : 'them'}. ` +
        'They are queued again at the next start once their events are back (the database restored from a backup), until you discard them.',
      discard: true,
    });
  }
  if (n.journal_lost > 0)
    lines.push({
      id: 'journal',
      text:
        `${countText(n.journal_lost, 'queue entry', 'queue entries')} could not be read at start: the queue journal was damaged. ` +
        'The jobs they held may be missing from the queue; queue those photos again.',
    });
  return lines;
}
