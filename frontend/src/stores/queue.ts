// The page's store of background-job state, fed by the queue events.
import { create } from 'zustand';
import { invoke, listen } from '../bridge/ipc';
import { onEventStream } from '../bridge/transport';
import {
  applyQueueStatus,
  pushFaceEvent,
  pushJobAction,
  pushUploadEvent,
  type JobMap,
  type QueueSetter,
} from '../bridge/frameBatcher';

export type Heartbeat = {
  upload_pending: number;
  upload_running: number;
  upload_failed: number;
  face_pending: number;
  face_running: number;
  face_failed: number;
};

type QueueState = {
  jobs: JobMap;
  heartbeat: Heartbeat;
  uploadPaused: boolean;
  facePaused: boolean;
  uploadConcurrency: number;
  faceConcurrency: number;
  ensureSubscribed: () => Promise<void>;
  refreshStatus: () => Promise<void>;
};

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

function withoutUnfinished(jobs: JobMap): JobMap {
  const kept: JobMap = new Map();
  for (const [id, job] of jobs) if (job.status !== 'pending' && job.status !== 'running') kept.set(id, job);
  return kept;
}

export const useQueueStore = create<QueueState>()((set, get) => {
  const setSlice: QueueSetter = (update) => set((s) => update(s));

  async function subscribe() {
    await listen('upload-progress', ({ payload }) => pushUploadEvent(setSlice, payload));
    await listen('face-progress', ({ payload }) => pushFaceEvent(setSlice, payload));
    await listen('queue-status', ({ payload }) => applyQueueStatus(setSlice, payload));
    await listen('queue-job', ({ payload }) => pushJobAction(setSlice, payload));
    await listen<Record<string, unknown> | null>('queue-heartbeat', ({ payload }) => {
      const next = emptyHeartbeat();
      for (const f of HEARTBEAT_FIELDS) {
        const v = payload?.[f];
        if (typeof v === 'number') next[f] = v;
      }
      set({ heartbeat: next });
    });
    // A lost stream missed the events that would have finished some jobs: records left pending or
    // running are dropped (live ones come back with their next event) and the flags read again.
    onEventStream((state) => {
      if (state !== 'reconnected') return;
      set((s) => ({ jobs: withoutUnfinished(s.jobs) }));
      void get().refreshStatus();
    });
    await get().refreshStatus();
    if (typeof document === 'undefined') return;
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'visible') void get().refreshStatus();
    });
    window.addEventListener('focus', () => void get().refreshStatus());
  }

  return {
    jobs: new Map(),
    heartbeat: emptyHeartbeat(),
    uploadPaused: false,
    facePaused: false,
    uploadConcurrency: 10,
    faceConcurrency: 4,

    ensureSubscribed() {
      if (!subscription) subscription = subscribe();
      return subscription;
    },

    async refreshStatus() {
      try {
        const s = await invoke<{
          upload_paused: boolean;
          face_paused: boolean;
          upload_concurrency: number;
          face_concurrency: number;
        }>('queue_status');
        set({
          uploadPaused: s.upload_paused,
          facePaused: s.face_paused,
          uploadConcurrency: s.upload_concurrency,
          faceConcurrency: s.face_concurrency,
        });
      } catch {
        // The flags keep following the queue-status events.
      }
    },
  };
});

export const useHeartbeat = () => useQueueStore((s) => s.heartbeat);

/** Jobs pending or running in either queue, by the back end's own counts. */
export const activeJobCount = (h: Heartbeat) =>
  h.upload_pending + h.upload_running + h.face_pending + h.face_running;
