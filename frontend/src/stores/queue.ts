// The page's store of background-job state, fed by the queue events.
import { useEffect, useMemo, useRef, useState } from 'react';
import { create } from 'zustand';
import { useShallow } from 'zustand/react/shallow';
import { listen } from '../bridge/ipc';
import { commands, type FolderEnqueueResult } from '../bridge/commands';
import { onEventStream } from '../bridge/transport';
import {
  applyQueueStatus,
  dropQueuedEvents,
  pushFaceEvent,
  pushJobAction,
  pushUploadEvent,
  type JobMap,
  type QueueJob,
  type QueueSetter,
} from '../bridge/frameBatcher';
import { idleTiming, summarizeUploads, toCompressionQuality, uploadStatsAt, type UploadStats, type UploadTiming } from './uploadStats';

export { toCompressionQuality };
export type QueueKind = 'upload' | 'face';
export type { FolderEnqueueResult } from '../bridge/commands';

export type Heartbeat = {
  upload_pending: number;
  upload_running: number;
  upload_failed: number;
  face_pending: number;
  face_running: number;
  face_failed: number;
};

/**
 * What the back end says beside the counts (queue_status's "notices"): queue entries a damaged
 * journal lost at this start, jobs kept aside because their event is not in the database, and the
 * database's own sentence when it was found empty at the start.
 */
export type QueueNotices = {
  journal_lost: number;
  held_upload: number;
  held_face: number;
  store: string | null;
  /** What work waits for now instead of failing, one entry per cause. */
  waiting: WaitNotice[];
};

/**
 * Work that waits out an outage: the photo store that does not answer, the database that cannot
 * write (its disk full), the face sidecar that is down; since when (ms since the epoch), how many
 * jobs wait, and the ids of the running attempts among them.
 */
export type WaitCause = 'store' | 'disk' | 'sidecar';
export type WaitNotice = { cause: WaitCause; since: number; uploads: number; faces: number; running: string[] };

export const emptyNotices = (): QueueNotices => ({ journal_lost: 0, held_upload: 0, held_face: 0, store: null, waiting: [] });

function readWaits(raw: unknown): WaitNotice[] {
  if (!Array.isArray(raw)) return [];
  const out: WaitNotice[] = [];
  for (const item of raw) {
    const w = (item ?? {}) as Record<string, unknown>;
    if (w.cause !== 'store' && w.cause !== 'disk' && w.cause !== 'sidecar') continue;
    if (typeof w.since !== 'number' || !Number.isFinite(w.since) || w.since <= 0) continue;
    const n = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? Math.floor(v) : 0);
    const running = Array.isArray(w.running) ? w.running.filter((id): id is string => typeof id === 'string') : [];
    out.push({ cause: w.cause, since: w.since, uploads: n(w.uploads), faces: n(w.faces), running });
  }
  return out;
}

/** The notices of a queue_status answer; an answer without them (or with odd members) says none. */
export function readNotices(raw: unknown): QueueNotices {
  const r = (raw ?? {}) as Record<string, unknown>;
  const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? Math.floor(v) : 0);
  return {
    journal_lost: count(r.journal_lost),
    held_upload: count(r.held_upload),
    held_face: count(r.held_face),
    store: typeof r.store === 'string' && r.store !== '' ? r.store : null,
    waiting: readWaits(r.waiting),
  };
}

/** Whose jobs the page shows: the signed-in user's own, an administrator's every one; none when signed out. */
export type QueueViewer = { userId: string; isAdmin: boolean } | null;

/**
 * Whether a job's event belongs on this page. The back end sends only the signed-in user's, but an
 * event already on its way when the user signed out, or buffered for the next frame, arrives later.
 */
export function seenBy(viewer: QueueViewer, payload: unknown): boolean {
  if (!viewer) return false;
  if (viewer.isAdmin) return true;
  const owner = (payload as { user_id?: unknown } | null)?.user_id;
  return typeof owner === 'string' && owner === viewer.userId;
}

type QueueState = {
  jobs: JobMap;
  viewer: QueueViewer;
  heartbeat: Heartbeat;
  uploadPaused: boolean;
  facePaused: boolean;
  uploadConcurrency: number;
  faceConcurrency: number;
  notices: QueueNotices;
  ensureSubscribed: () => Promise<void>;
  refreshStatus: () => Promise<void>;
  enqueueFile: (eventId: string, filePath: string, fileHash?: string | null, folderName?: string | null, quality?: number | null) => Promise<string>;
  enqueueFolder: (eventId: string, folderPath: string, recursive?: boolean, folderName?: string | null, quality?: number | null) => Promise<FolderEnqueueResult>;
  enqueueFaceProcessing: (eventId: string, photoId: string) => Promise<string>;
  pause: (kind: QueueKind) => Promise<void>;
  resume: (kind: QueueKind) => Promise<void>;
  pauseAll: () => Promise<void>;
  resumeAll: () => Promise<void>;
  cancelJob: (jobId: string) => Promise<void>;
  cancelEventJobs: (eventId: string) => Promise<number>;
  forceAbortEvent: (eventId: string) => Promise<number>;
  clearCompleted: () => Promise<number>;
  clearByStatus: (statuses: readonly string[]) => number;
  /** Gives up the jobs kept aside for missing events; the number dropped. */
  discardHeld: () => Promise<number>;
  setConcurrency: (kind: QueueKind, n: number) => Promise<void>;
  /** Forgets the records of a deleted event. */
  forgetEvent: (eventId: string) => void;
  /** Forgets every record and counter, and whose they were, as at sign-out; the subscription stays. */
  reset: () => void;
  setViewer: (viewer: QueueViewer) => void;
  /** Reads the jobs the back end holds now into the table; never rejects. */
  loadJobs: () => Promise<void>;
};

const CLEARED_BY_CLEAR_COMPLETED = new Set(['completed', 'cancelled', 'deadlettered', 'duplicate']);

function without(jobs: JobMap, drop: (job: QueueJob) => boolean): { jobs: JobMap; removed: number } {
  const kept: JobMap = new Map();
  let removed = 0;
  for (const [id, job] of jobs) {
    if (drop(job)) removed++;
    else kept.set(id, job);
  }
  return { jobs: kept, removed };
}

const HEARTBEAT_FIELDS = [
  'upload_pending',
  'upload_running',
  'upload_failed',
  'face_pending',
  'face_running',
  'face_failed',
] as const;

const emptyHeartbeat = (): Heartbeat => ({
  upload_pending: 0,
  upload_running: 0,
  upload_failed: 0,
  face_pending: 0,
  face_running: 0,
  face_failed: 0,
});

let subscription: Promise<void> | null = null;
const RESUBSCRIBE_MS = 3000;
const STATUS_POLL_MS = 5000;

const JOB_STATUSES = new Set(['pending', 'running', 'completed', 'failed', 'deadlettered', 'duplicate', 'cancelled']);

/** One record of `get_queue_jobs`, or null when it is not one the table can hold. */
function heldJob(raw: unknown): QueueJob | null {
  const r = (raw ?? {}) as Record<string, unknown>;
  if (typeof r.job_id !== 'string' || (r.kind !== 'upload' && r.kind !== 'face')) return null;
  if (typeof r.status !== 'string' || !JOB_STATUSES.has(r.status)) return null;
  const job: QueueJob = {
    job_id: r.job_id,
    kind: r.kind,
    event_id: String(r.event_id ?? ''),
    batch_id: typeof r.batch_id === 'string' ? r.batch_id : null,
    status: r.status as QueueJob['status'],
    attempts: typeof r.attempts === 'number' ? r.attempts : 0,
  };
  if (typeof r.file_path === 'string') job.file_path = r.file_path;
  if (r.folder_name !== undefined) job.folder_name = typeof r.folder_name === 'string' ? r.folder_name : null;
  if (typeof r.photo_id === 'string') job.photo_id = r.photo_id;
  if (typeof r.file_name === 'string' && r.file_name !== '') job.file_name = r.file_name;
  if (typeof r.error === 'string') job.error = r.error;
  return job;
}

/**
 * The table after a read of the jobs the back end holds. The events subscribed before the read
 * are as new as the read or newer, so a record the table has keeps its state and only gains the
 * members it lacked; the held jobs come first, in the order the back end queued them.
 */
export function mergeHeldJobs(jobs: JobMap, held: readonly QueueJob[]): JobMap {
  const next: JobMap = new Map();
  for (const h of held) {
    const known = jobs.get(h.job_id);
    next.set(h.job_id, known ? { ...h, ...known, attempts: Math.max(known.attempts, h.attempts) } : h);
  }
  for (const [id, job] of jobs) if (!next.has(id)) next.set(id, job);
  return next;
}

function withoutUnfinished(jobs: JobMap): JobMap {
  const kept: JobMap = new Map();
  for (const [id, job] of jobs) if (job.status !== 'pending' && job.status !== 'running') kept.set(id, job);
  return kept;
}

export const useQueueStore = create<QueueState>()((set, get) => {
  const setSlice: QueueSetter = (update) => set((s) => update(s));

  // Steps already in place survive a failed subscription, so a later attempt adds only the rest.
  const done = new Set<string>();
  async function step(name: string, run: () => Promise<unknown>) {
    if (done.has(name)) return;
    await run();
    done.add(name);
  }

  // Work that moves again after a wait says so at once: the words go with its first event, not the next poll.
  let moved: ReturnType<typeof setTimeout> | null = null;
  function movedAfterWait() {
    if (moved || get().notices.waiting.length === 0) return;
    moved = setTimeout(() => {
      moved = null;
      void get().refreshStatus();
    }, 300);
  }

  async function subscribe() {
    const mine = (payload: unknown) => seenBy(get().viewer, payload);
    await step('upload-progress', () =>
      listen('upload-progress', ({ payload }) => {
        if (!mine(payload)) return;
        pushUploadEvent(setSlice, payload);
        movedAfterWait();
      }),
    );
    await step('face-progress', () =>
      listen('face-progress', ({ payload }) => {
        if (!mine(payload)) return;
        pushFaceEvent(setSlice, payload);
        movedAfterWait();
      }),
    );
    await step('queue-status', () => listen('queue-status', ({ payload }) => applyQueueStatus(setSlice, payload)));
    await step('queue-job', () => listen('queue-job', ({ payload }) => mine(payload) && pushJobAction(setSlice, payload)));
    await step('queue-heartbeat', () =>
      listen<Record<string, unknown> | null>('queue-heartbeat', ({ payload }) => {
        const next = emptyHeartbeat();
        for (const f of HEARTBEAT_FIELDS) {
          const v = payload?.[f];
          if (typeof v === 'number') next[f] = v;
        }
        set({ heartbeat: next });
      }),
    );
    await get().refreshStatus();
    // After the subscriptions, so that no change falls between the read and the events.
    await get().loadJobs();
    await step('page', async () => {
      // A lost stream missed the events that would have finished some jobs: records left pending or
      // running are dropped (live ones come back with their next event) and the flags read again.
      onEventStream((state) => {
        if (state !== 'reconnected') return;
        set((s) => ({ jobs: withoutUnfinished(s.jobs) }));
        void get().refreshStatus();
        void get().loadJobs();
      });
      if (typeof document === 'undefined') return;
      document.addEventListener('visibilitychange', () => {
        if (document.visibilityState === 'visible') void get().refreshStatus();
      });
      window.addEventListener('focus', () => void get().refreshStatus());
      // No event says that work started or stopped waiting for a peer: while work is unfinished the
      // notices are read again, so that the page says why it does not move and when it moves again.
      setInterval(() => {
        const s = get();
        if (s.notices.waiting.length > 0 || [...s.jobs.values()].some((j) => j.status === 'pending' || j.status === 'running'))
          void s.refreshStatus();
      }, STATUS_POLL_MS);
    });
  }

  return {
    jobs: new Map(),
    viewer: null,
    heartbeat: emptyHeartbeat(),
    uploadPaused: false,
    facePaused: false,
    uploadConcurrency: 10,
    faceConcurrency: 4,
    notices: emptyNotices(),

    ensureSubscribed() {
      if (subscription) return subscription;
      const attempt = subscribe();
      subscription = attempt;
      // A failed subscription would leave the page deaf to the queues for good: the next call
      // tries again, and the store itself does so after a pause.
      attempt.catch(() => {
        if (subscription !== attempt) return;
        subscription = null;
        setTimeout(() => void get().ensureSubscribed().catch(() => {}), RESUBSCRIBE_MS);
      });
      return attempt;
    },

    async refreshStatus() {
      try {
        const s = await commands.queue_status();
        set({
          uploadPaused: s.upload_paused,
          facePaused: s.face_paused,
          uploadConcurrency: s.upload_concurrency,
          faceConcurrency: s.face_concurrency,
          notices: readNotices(s.notices),
        });
      } catch {
        // The flags keep following the queue-status events.
      }
    },

    enqueueFile: (eventId, filePath, fileHash, folderName, quality) =>
      commands.enqueue_upload({
        eventId,
        filePath,
        fileHash: fileHash ?? null,
        batchId: null,
        folderName: folderName ?? null,
        compressionQuality: toCompressionQuality(quality),
      }),

    enqueueFolder: (eventId, folderPath, recursive = false, folderName, quality) =>
      commands.enqueue_folder_upload({
        eventId,
        folderPath,
        recursive,
        folderName: folderName ?? null,
        compressionQuality: toCompressionQuality(quality),
      }),

    enqueueFaceProcessing: (eventId, photoId) =>
      commands.enqueue_face_processing({ eventId, photoId, batchId: null }),

    pause: async (kind) => {
      await commands.pause_queue({ kind });
    },
    resume: async (kind) => {
      await commands.resume_queue({ kind });
    },
    pauseAll: async () => {
      await Promise.all([commands.pause_queue({ kind: 'upload' }), commands.pause_queue({ kind: 'face' })]);
    },
    resumeAll: async () => {
      await Promise.all([commands.resume_queue({ kind: 'upload' }), commands.resume_queue({ kind: 'face' })]);
    },
    cancelJob: async (jobId) => {
      await commands.cancel_job({ jobId });
    },
    cancelEventJobs: (eventId) => commands.cancel_event_jobs({ eventId }),
    forceAbortEvent: (eventId) => commands.force_abort_event({ eventId }),

    async clearCompleted() {
      const removed = await commands.clear_completed();
      set((s) => ({ jobs: without(s.jobs, (j) => CLEARED_BY_CLEAR_COMPLETED.has(j.status)).jobs }));
      return removed;
    },

    clearByStatus(statuses) {
      const drop = new Set(statuses);
      const next = without(get().jobs, (j) => drop.has(j.status));
      set({ jobs: next.jobs });
      return next.removed;
    },

    async discardHeld() {
      const dropped = await commands.discard_held_jobs();
      await get().refreshStatus();
      return dropped;
    },

    async setConcurrency(kind, n) {
      await commands.set_concurrency({ kind, n });
      await get().refreshStatus();
    },

    forgetEvent(eventId) {
      set((s) => ({ jobs: without(s.jobs, (j) => j.event_id === eventId).jobs }));
    },

    reset() {
      dropQueuedEvents();
      set({ jobs: new Map(), heartbeat: emptyHeartbeat(), viewer: null, notices: emptyNotices() });
    },

    setViewer(viewer) {
      const before = get().viewer;
      set({ viewer });
      // A user signed in on a page already subscribed: their jobs are read now, not at the next event.
      const changed = viewer && (before?.userId !== viewer.userId || before?.isAdmin !== viewer.isAdmin);
      if (changed && subscription) void get().loadJobs();
    },

    async loadJobs() {
      const viewer = get().viewer;
      if (!viewer) return;
      let rows: unknown;
      try {
        rows = await commands.get_queue_jobs();
      } catch (e) {
        console.warn('[queue] could not read the current jobs', e);
        return;
      }
      // Signed out, or another user signed in, while the read was on its way.
      const now = get().viewer;
      if (!now || now.userId !== viewer.userId) return;
      const held: QueueJob[] = [];
      for (const raw of Array.isArray(rows) ? rows : []) {
        const job = seenBy(now, raw) ? heldJob(raw) : null;
        if (job) held.push(job);
      }
      set((s) => ({ jobs: mergeHeldJobs(s.jobs, held) }));
    },
  };
});

export const useHeartbeat = () => useQueueStore((s) => s.heartbeat);

/** Jobs pending or running in either queue, by the back end's own counts. */
export const activeJobCount = (h: Heartbeat) =>
  h.upload_pending + h.upload_running + h.face_pending + h.face_running;

const byKind = (jobs: JobMap, kind: QueueKind) => [...jobs.values()].filter((j) => j.kind === kind);

export function useUploadJobs(): QueueJob[] {
  const jobs = useQueueStore((s) => s.jobs);
  return useMemo(() => byKind(jobs, 'upload'), [jobs]);
}

/**
 * The face jobs, each named by its photo's file name: as the back end named it when the jobs were
 * read back, else after the upload of this session that stored the photo.
 */
export function namedFaceJobs(jobs: JobMap): QueueJob[] {
  const names = new Map<string, string>();
  for (const j of jobs.values())
    if (j.kind === 'upload' && j.photo_id && j.file_path) names.set(j.photo_id, j.file_path.split(/[/\\]/).pop() ?? j.file_path);
  return byKind(jobs, 'face').map((j) => {
    const name = j.file_name ?? (j.photo_id ? names.get(j.photo_id) : undefined);
    return name && name !== j.file_name ? { ...j, file_name: name } : j;
  });
}

export function useFaceJobs(): QueueJob[] {
  const jobs = useQueueStore((s) => s.jobs);
  return useMemo(() => namedFaceJobs(jobs), [jobs]);
}

export const useQueueControls = () =>
  useQueueStore(
    useShallow((s) => ({
      uploadPaused: s.uploadPaused,
      facePaused: s.facePaused,
      pause: s.pause,
      resume: s.resume,
      cancelJob: s.cancelJob,
      cancelEventJobs: s.cancelEventJobs,
      forceAbortEvent: s.forceAbortEvent,
      clearCompleted: s.clearCompleted,
      setConcurrency: s.setConcurrency,
      uploadConcurrency: s.uploadConcurrency,
      faceConcurrency: s.faceConcurrency,
    })),
  );

/** The upload summary of all uploads, or of one event's; the view keeps its own active period. */
export function useUploadStats(eventId?: string): UploadStats {
  const uploads = useUploadJobs();
  const summary = useMemo(() => summarizeUploads(uploads, eventId), [uploads, eventId]);
  const timing = useRef<UploadTiming>(idleTiming());
  const [, tick] = useState(0);
  useEffect(() => {
    if (!summary.active) return;
    const t = setInterval(() => tick((n) => n + 1), 1000);
    return () => clearInterval(t);
  }, [summary.active]);
  const next = uploadStatsAt(summary, timing.current, Date.now());
  timing.current = next.timing;
  return next.stats;
}
