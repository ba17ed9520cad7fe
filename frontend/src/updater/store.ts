// The updater's state and actions, and the automatic checks.
import { useEffect } from 'react';
import { create } from 'zustand';
import { Channel, invoke } from '../bridge/ipc';
import { errorMessage } from '../bridge/errors';

export type UpdaterStatus = 'idle' | 'checking' | 'available' | 'uptodate' | 'downloading' | 'error';

type UpdaterState = {
  status: UpdaterStatus;
  version: string | null;
  progress: number | null;
  error: string | null;
  /** What the last failure shown was doing: a check, or an install. */
  failedStep: 'check' | 'install' | null;
  checkNow: () => Promise<void>;
  dismiss: () => void;
  install: () => Promise<void>;
  /** One automatic check: skipped while snoozed, checking or offering an update. */
  autoCheck: () => Promise<void>;
};

type UpdateMeta = { version: string; rid: number };
type DownloadEvent =
  | { event: 'Started'; data?: { contentLength?: number | null } }
  | { event: 'Progress'; data?: { chunkLength?: number | null } }
  | { event: 'Finished'; data?: unknown };

export const FIRST_CHECK_MS = 10_000;
export const CHECK_INTERVAL_MS = 21_600_000;
export const SNOOZE_MS = 21_600_000;
export const UPDATER_STORE_FILE = 'updater.json';
const SNOOZE_KEY = 'snoozedUntil';

// Beside the state, not shown: the update handle of the last check that found one, and whether
// an install runs (cleared only when it fails).
let pendingUpdate: UpdateMeta | null = null;
let installInFlight = false;

const failureText = (e: unknown) => (e instanceof Error ? e.message : typeof e === 'string' ? e : errorMessage(e));

/** Loads the store file, runs `use` with its resource id and releases the id again. */
async function withStore<T>(use: (rid: number) => Promise<T>): Promise<T> {
  const rid = await invoke<number>('plugin:store|load', { path: UPDATER_STORE_FILE });
  try {
    return await use(rid);
  } finally {
    invoke('plugin:resources|close', { rid }).catch(() => {});
  }
}

export async function readSnooze(): Promise<number> {
  try {
    return await withStore(async (rid) => {
      const [value, exists] = await invoke<[unknown, boolean]>('plugin:store|get', { rid, key: SNOOZE_KEY });
      return exists && typeof value === 'number' ? value : 0;
    });
  } catch {
    return 0;
  }
}

async function writeSnooze(until: number): Promise<void> {
  try {
    await withStore(async (rid) => {
      await invoke('plugin:store|set', { rid, key: SNOOZE_KEY, value: until });
      await invoke('plugin:store|save', { rid });
    });
  } catch (e) {
    console.debug('[updater] could not persist snooze:', e);
  }
}

export const updaterStore = create<UpdaterState>()((set, get) => {
  // The latest check started: an earlier one's answer would overwrite a newer state.
  let latestCheck = 0;
  async function runUpdateCheck(manual: boolean) {
    if (installInFlight) return;
    if (!manual) {
      const { status } = get();
      if (status === 'checking' || status === 'available') return;
      const before = latestCheck;
      if (Date.now() < (await readSnooze())) return;
      // A check the button started while the snooze was read has the say.
      if (installInFlight || latestCheck !== before) return;
    }
    const check = ++latestCheck;
    set({ status: 'checking', error: null, failedStep: null });
    try {
      const update = await invoke<UpdateMeta | null>('plugin:updater|check', {});
      if (check !== latestCheck) return;
      if (update === null || update === undefined) {
        pendingUpdate = null;
        set({ version: null, status: 'uptodate' });
      } else {
        pendingUpdate = update;
        set({ version: update.version, status: 'available' });
      }
    } catch (e) {
      if (check !== latestCheck) return;
      const message = failureText(e);
      if (manual) set({ status: 'error', error: message, failedStep: 'check' });
      else {
        console.debug('[updater] background check failed:', message);
        set({ status: 'idle' });
      }
    }
  }

  return {
    status: 'idle',
    version: null,
    progress: null,
    error: null,
    failedStep: null,
    checkNow: () => runUpdateCheck(true),
    autoCheck: () => runUpdateCheck(false),
    dismiss() {
      if (installInFlight) return;
      void writeSnooze(Date.now() + SNOOZE_MS);
      set({ status: 'idle' });
    },
    async install() {
      const update = pendingUpdate;
      if (!update || installInFlight) return;
      installInFlight = true;
      set({ status: 'downloading', progress: 0 });
      let received = 0;
      let total = 0;
      const onEvent = new Channel<DownloadEvent>((m) => {
        if (m.event === 'Started') {
          total = Number(m.data?.contentLength) || 0;
          set({ progress: 0 });
        } else if (m.event === 'Progress') {
          received += Number(m.data?.chunkLength) || 0;
          set({ progress: total > 0 ? Math.round((received / total) * 100) : null });
        } else if (m.event === 'Finished') {
          set({ progress: 100 });
        }
      });
      try {
        await invoke('plugin:updater|download_and_install', { onEvent, rid: update.rid });
        await invoke('plugin:process|restart');
      } catch (e) {
        installInFlight = false;
        set({ progress: null, error: failureText(e), failedStep: 'install', status: 'error' });
      }
    },
  };
});

const autoCheck = () => updaterStore.getState().autoCheck();

/** Clears the handle and the in-flight mark with the state; for tests. */
export function resetUpdater() {
  pendingUpdate = null;
  installInFlight = false;
  updaterStore.setState({ status: 'idle', version: null, progress: null, error: null, failedStep: null });
}

/** The updater state; with `autoCheck` the holder runs the checks after 10 s and every 6 h. */
export function useUpdaterStore({ autoCheck: auto = false }: { autoCheck?: boolean } = {}) {
  const state = updaterStore();
  useEffect(() => {
    if (!auto) return;
    let interval: ReturnType<typeof setInterval> | undefined;
    const first = setTimeout(() => {
      void autoCheck();
      interval = setInterval(() => void autoCheck(), CHECK_INTERVAL_MS);
    }, FIRST_CHECK_MS);
    return () => {
      clearTimeout(first);
      if (interval) clearInterval(interval);
    };
  }, [auto]);
  return state;
}
