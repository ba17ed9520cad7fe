// What the activity views derive from job records and heartbeat counters.
import type { QueueJob } from '../../bridge/frameBatcher';
import { countText } from '../../app/plural';
import type { Heartbeat, QueueKind, QueueNotices } from '../../stores/queue';
import type { BadgeKind } from '../../ui/Badge';

export type ActivityFilter = 'all' | 'running' | 'pending' | 'failed' | 'completed';

export const isFailed = (j: QueueJob) => j.status === 'failed' || j.status === 'deadlettered';
export const isActive = (j: QueueJob) => j.status === 'pending' || j.status === 'running';

// The upload worker's refusals of a file for what it holds: the same file fails the same way.
const REFUSED_FILE = /^(not an image of a supported format|not a regular file): /;

/**
 * Whether a failed record's own Retry can change its outcome. A file refused for its content is not
 * offered one: only replacing the file helps, and the queue's "Retry failed" then sends it again.
 */
export const offersRetry = (j: QueueJob) => isFailed(j) && !(j.kind === 'upload' && REFUSED_FILE.test(j.error ?? ''));

export function passesFilter(job: QueueJob, filter: ActivityFilter): boolean {
  if (filter === 'all') return true;
  if (filter === 'failed') return isFailed(job);
  return job.status === filter;
}

export function filterCounts(jobs: readonly QueueJob[]): Record<ActivityFilter, number> {
  const c = { all: 0, running: 0, pending: 0, failed: 0, completed: 0 };
  for (const j of jobs) {
    c.all++;
    if (j.status === 'running') c.running++;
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
  if (job.photo_id) return job.photo_id.slice(-8);
  return job.job_id.slice(-8);
}

/** The pop-over's label: the file name or the whole job id; "Photo" and 6 characters for face jobs. */
export function popoverLabel(job: QueueJob, kind: QueueKind): string {
  if (kind === 'face') return `Photo ${(job.photo_id ?? job.job_id).slice(-6)}`;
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
export type QueueNoticeLine = { id: 'store' | 'held' | 'journal'; text: string; discard?: true };

/** What the page must say of the back end's notices, the database's sentence first. */
export function noticeLines(n: QueueNotices): QueueNoticeLine[] {
  const lines: QueueNoticeLine[] = [];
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
