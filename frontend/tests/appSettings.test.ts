import { beforeEach, describe, expect, it, vi } from 'vitest';

const KEY = 'veldana-app-settings';

async function freshStore() {
  vi.resetModules();
  const { useAppSettings } = await import('../src/stores/appSettings');
  return useAppSettings;
}

const stored = () => JSON.parse(localStorage.getItem(KEY)!);

beforeEach(() => localStorage.clear());

describe('persisted preferences', () => {
  it('starts from the defaults and writes the whole record on a change', async () => {
    const s = await freshStore();
    expect(s.getState()).toMatchObject({ clusteringThreshold: 0.45, uploadQuality: 25 });
    s.getState().setUploadQuality(9.6);
    expect(stored()).toEqual({ state: { clusteringThreshold: 0.45, uploadQuality: 10 }, version: 0 });
  });

  it.each([
    ['setUploadQuality', 9.6, 'uploadQuality', 10],
    ['setUploadQuality', 100.4, 'uploadQuality', 100],
    ['setUploadQuality', 55.5, 'uploadQuality', 56],
    ['setClusteringThreshold', 0.2, 'clusteringThreshold', 0.3],
    ['setClusteringThreshold', 0.999, 'clusteringThreshold', 0.95],
    ['setClusteringThreshold', 0.512, 'clusteringThreshold', 0.512],
  ] as const)('%s(%d) stores %s = %d', async (setter, value, field, expected) => {
    const s = await freshStore();
    s.getState()[setter](value);
    expect(s.getState()[field]).toBe(expected);
  });

  it('takes stored values as they are until the next change', async () => {
    localStorage.setItem(KEY, JSON.stringify({ state: { uploadQuality: 300 }, version: 0 }));
    const s = await freshStore();
    expect(s.getState()).toMatchObject({ uploadQuality: 300, clusteringThreshold: 0.45 });
    s.getState().setUploadQuality(300);
    expect(s.getState().uploadQuality).toBe(100);
  });

  it('treats a record without a numeric version as version 0', async () => {
    localStorage.setItem(KEY, JSON.stringify({ state: { clusteringThreshold: 0.6 } }));
    expect((await freshStore()).getState().clusteringThreshold).toBe(0.6);
  });

  it('ignores a record of another version and invalid JSON without writing', async () => {
    const other = JSON.stringify({ state: { uploadQuality: 80 }, version: 1 });
    localStorage.setItem(KEY, other);
    const s = await freshStore();
    expect(s.getState()).toMatchObject({ uploadQuality: 25, clusteringThreshold: 0.45 });
    expect(localStorage.getItem(KEY)).toBe(other);

    localStorage.setItem(KEY, '{not json');
    const t = await freshStore();
    await new Promise((r) => setTimeout(r, 0));
    expect(t.getState().uploadQuality).toBe(25);
    expect(localStorage.getItem(KEY)).toBe('{not json');
  });
});
