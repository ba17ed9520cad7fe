// Preferences that survive restarts, in the web view's local storage.
import { create } from 'zustand';
import { createJSONStorage, persist, type StateStorage } from 'zustand/middleware';

type AppSettings = {
  clusteringThreshold: number;
  uploadQuality: number;
  setClusteringThreshold: (value: number) => void;
  setUploadQuality: (value: number) => void;
};

export const APP_SETTINGS_KEY = 'veldana-app-settings';
const VERSION = 0;

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

// A record written by another version is ignored, not migrated and not overwritten.
const storage: StateStorage = {
  getItem(name) {
    const text = localStorage.getItem(name);
    if (text === null) return null;
    const record = JSON.parse(text) as { version?: unknown } | null;
    if (record && typeof record.version === 'number' && record.version !== VERSION) return null;
    return text;
  },
  setItem(name, value) {
    try {
      localStorage.setItem(name, value);
    } catch {
      // Without local storage the preferences live in memory until the page closes.
    }
  },
  removeItem(name) {
    try {
      localStorage.removeItem(name);
    } catch {
      // As above.
    }
  },
};

const DEFAULTS = { clusteringThreshold: 0.45, uploadQuality: 25 };

export const useAppSettings = create<AppSettings>()(
  persist(
    (set) => ({
      ...DEFAULTS,
      setClusteringThreshold: (value) => set({ clusteringThreshold: clamp(value, 0.3, 0.95) }),
      setUploadQuality: (value) => set({ uploadQuality: clamp(Math.round(value), 10, 100) }),
    }),
    {
      name: APP_SETTINGS_KEY,
      version: VERSION,
      storage: createJSONStorage(() => storage),
      partialize: (s) => ({ clusteringThreshold: s.clusteringThreshold, uploadQuality: s.uploadQuality }),
    },
  ),
);

/** Back to the defaults, written through: what one user chose is not the next one's. */
export function resetAppSettings() {
  useAppSettings.setState(DEFAULTS);
}
