// Folds the stream of queue events into job records, at most one store update per frame.

export type JobStatus =
  | 'pending'
  | 'running'
  | 'completed'
  | 'failed'
  | 'deadlettered'
  | 'duplicate'
  | 'cancelled';

export type QueueJob = {
  job_id: string;
  kind: 'upload' | 'face';
  event_id: string;
  file_path?: string;
  /** The gallery folder the upload was queued for; a retry queues the file for it again. */
  folder_name?: string | null;
  photo_id?: string;
  /** A face job's photo by its file name, as the back end names it when the jobs are read back. */
  file_name?: string;
  batch_id: string | null;
  status: JobStatus;
  attempts: number;
  bytes_done?: number;
  bytes_total?: number;
  faces_found?: number;
  error?: string;
};

export type JobMap = Map<string, QueueJob>;

/** What the batcher needs of the queue store: its jobs and paused flags, and a setter. */
export type QueueSlice = { jobs: JobMap; uploadPaused: boolean; facePaused: boolean };
export type QueueSetter = (update: (state: QueueSlice) => Partial<QueueSlice>) => void;

type Payload = Record<string, unknown> & { type?: string; job_id?: string };
type QueueEventRecord = { kind: 'upload' | 'face' | 'job_action'; payload: Payload };

let queued: QueueEventRecord[] = [];
let scheduled = false;
// The setter of the latest push; a scheduled flush applies the records through it.
let target: QueueSetter | null = null;

const pick = <T,>(v: unknown, fallback: T): T => (v !== undefined && v !== null ? (v as T) : fallback);
const text = (v: unknown) => (v === undefined || v === null ? undefined : String(v));

function schedule(set: QueueSetter) {
  target = set;
  if (scheduled) return;
  scheduled = true;
  const run = () => target && flushQueueEvents(target);
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(run);
  else setTimeout(run, 0);
}

function push(set: QueueSetter, kind: QueueEventRecord['kind'], payload: unknown) {
  queued.push({ kind, payload: (payload ?? {}) as Payload });
  schedule(set);
}

export const pushUploadEvent = (set: QueueSetter, payload: unknown) => push(set, 'upload', payload);
export const pushFaceEvent = (set: QueueSetter, payload: unknown) => push(set, 'face', payload);
export const pushJobAction = (set: QueueSetter, payload: unknown) => push(set, 'job_action', payload);

/** Drops the events not yet applied, so a reset store does not get them back on the next frame. */
export function dropQueuedEvents() {
  queued = [];
}

export function flushQueueEvents(set: QueueSetter) {
  scheduled = false;
  if (queued.length === 0) return;
  const records = queued;
  queued = [];
  set((state) => {
    const jobs: JobMap = new Map(state.jobs);
    for (const r of records) fold(jobs, r);
    return { jobs };
  });
}

function fold(jobs: JobMap, { kind, payload: p }: QueueEventRecord) {
  const id = text(p.job_id);
  if (id === undefined) return;
  const existing = jobs.get(id);

  if (kind === 'job_action') {
    if (p.type === 'job_cancelled' && existing) jobs.set(id, { ...existing, status: 'cancelled' });
    return;
  }

  const job: QueueJob = existing
    ? { ...existing }
    : kind === 'upload'
      ? {
          job_id: id,
          kind: 'upload',
          event_id: String(p.event_id ?? ''),
          file_path: text(p.file_path),
          batch_id: pick<string | null>(p.batch_id, null),
          status: 'pending',
          attempts: 0,
        }
      : {
          job_id: id,
          kind: 'face',
          event_id: String(p.event_id ?? ''),
          photo_id: text(p.photo_id),
          batch_id: pick<string | null>(p.batch_id, null),
          status: 'pending',
          attempts: 0,
        };

  switch (p.type) {
    case 'upload_enqueued':
      job.status = 'pending';
      job.file_path = pick(p.file_path, job.file_path);
      job.batch_id = pick(p.batch_id, job.batch_id);
      if (p.folder_name !== undefined) job.folder_name = pick<string | null>(p.folder_name, null);
      break;
    case 'upload_started':
      // The started events carry no count: each start is one more attempt than the failures so far.
      if (job.status !== 'running') job.attempts++;
      job.status = 'running';
      job.file_path = pick(p.file_path, job.file_path);
      break;
    case 'upload_progress':
      job.status = 'running';
      job.bytes_done = pick(p.bytes_done, job.bytes_done);
      job.bytes_total = pick(p.bytes_total, job.bytes_total);
      break;
    case 'upload_completed':
      job.status = 'completed';
      // The photo it stored: the face job of that photo is named after this file.
      job.photo_id = pick(p.photo_id, job.photo_id);
      if (job.bytes_total !== undefined) job.bytes_done = job.bytes_total;
      break;
    case 'upload_failed':
    case 'face_failed':
      job.status = p.will_retry === true ? 'failed' : 'deadlettered';
      job.attempts = Math.max(job.attempts, pick(p.attempts, job.attempts));
      job.error = text(p.error) ?? job.error;
      break;
    case 'upload_duplicate':
      job.status = 'duplicate';
      break;
    case 'face_enqueued':
      job.status = 'pending';
      job.photo_id = pick(p.photo_id, job.photo_id);
      job.batch_id = pick(p.batch_id, job.batch_id);
      break;
    case 'face_started':
      if (job.status !== 'running') job.attempts++;
      job.status = 'running';
      job.photo_id = pick(p.photo_id, job.photo_id);
      break;
    case 'face_completed':
      job.status = 'completed';
      job.faces_found = pick(p.faces_found, job.faces_found);
      break;
    default:
      break;
  }
  // A job the page first heard of mid-way has run at least once.
  if (job.status === 'running' || job.status === 'completed') job.attempts = Math.max(job.attempts, 1);
  jobs.set(id, job);
}

export function applyQueueStatus(set: QueueSetter, payload: unknown) {
  const p = (payload ?? {}) as Payload;
  if (p.type !== 'queue_paused' && p.type !== 'queue_resumed') return;
  const paused = p.type === 'queue_paused';
  set(() => (p.kind === 'upload' ? { uploadPaused: paused } : { facePaused: paused }));
}
