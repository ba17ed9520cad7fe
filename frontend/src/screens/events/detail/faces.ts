// The faces tab's rules: how progress sources move the running view, the machine-load texts,
// the face-group list and the crop geometry.
import type { FaceCluster, RepresentativeFace } from '../../../bridge/commands';

export type EventStats = { photo_count?: number; face_count?: number; processed_faces?: number };
export type Progress = { running: boolean; progress: number; highest: number };

/**
 * The tab's figures. `waiting` is the number of the event's photos with a face job waiting, running
 * or due for a retry: such a photo is not processed, even when an earlier scan marked it so (as
 * "Reprocess all photos" leaves every photo), and nothing is "all processed" while one waits.
 */
export const statsFigures = (s: EventStats | undefined, waiting = 0) => {
  const T = s?.photo_count ?? 0;
  const F = s?.face_count ?? 0;
  const P = Math.max(0, Math.min(s?.processed_faces ?? 0, T - waiting));
  return {
    T,
    F,
    P,
    waiting,
    pct: T > 0 ? Math.min(100, Math.round((P / T) * 100)) : 0,
    allDone: T > 0 && P >= T && waiting === 0,
  };
};

const WAITING = new Set(['pending', 'running', 'failed']);

/** The photos of an event with a face job not yet ended, from the page's job records. */
export function waitingPhotos(jobs: readonly { event_id: string; status: string; photo_id?: string; job_id: string }[], eventId: string) {
  const photos = new Set<string>();
  for (const j of jobs) if (j.event_id === eventId && WAITING.has(j.status)) photos.add(j.photo_id ?? j.job_id);
  return photos.size;
}

/** An answer of the tab's own statistics request. */
export function applyStatsAnswer(state: Progress, s: EventStats | undefined): Progress {
  const { T, P } = statsFigures(s);
  if (T <= 0) return state;
  const r = P / T;
  if (r >= 1) return { ...state, running: false, progress: 100 };
  if (r > 0) {
    const q = Math.round(r * 100);
    if (q > state.highest) return { running: true, progress: q, highest: q };
  }
  return state;
}

/** A "face-processing" event; `refetch` tells the caller to ask for the statistics again. */
export function applyFaceEvent(state: Progress, p: { total_photos?: unknown; processed_photos?: unknown }) {
  const total = typeof p.total_photos === 'number' ? p.total_photos : 0;
  if (total <= 0 || typeof p.processed_photos !== 'number') return { state, refetch: false };
  const q = Math.round((p.processed_photos / total) * 100);
  if (q >= 100) return { state: { ...state, running: false, progress: 100 }, refetch: true };
  return { state: { ...state, progress: Math.max(q, state.progress) }, refetch: false };
}

/** The sidecar's own per-event progress. */
export function applySidecarProgress(state: Progress, body: unknown): Progress {
  const b = (body ?? {}) as { status?: unknown; total?: unknown; processed?: unknown };
  if (b.status === 'processing' && typeof b.total === 'number' && b.total > 0) {
    const processed = typeof b.processed === 'number' ? b.processed : 0;
    return { ...state, running: true, progress: Math.round((processed / b.total) * 100) };
  }
  if (b.status === 'completed') return { ...state, running: false, progress: 100 };
  return state;
}

export type ServerStatus = 'checking' | 'online' | 'offline';

// The status command's answer (ServerStatusReport of the contract) or a status event's payload.
export type ServerStatusReport = { state?: unknown; reason?: unknown; last_error?: unknown; next_try_at?: unknown };

/**
 * The supervisor's exit words in plain ones: "Some(3)" is exit code 3, and "None" (no exit code: the
 * process was ended by a signal, and said nothing) is no reason given.
 */
export function plainExit(reason: string): string {
  return reason.replace(/\bSome\((-?\d+)\)/g, 'exit code $1').replace(/(^|: )None(?=$|: )/g, '$1no reason given');
}

/**
 * Why the server is down, from a status event ("reason") or the status command ("last_error"),
 * with the time of the supervisor's next try when it names one; null for a state that is no
 * failure, which also clears an earlier reason.
 */
export function serverFailure(p: ServerStatusReport | null | undefined): string | null {
  if (p?.state !== 'crashed' && p?.state !== 'failed_permanent') return null;
  const why = typeof p.reason === 'string' && p.reason ? p.reason : p.last_error;
  const text =
    typeof why === 'string' && why !== ''
      ? plainExit(why)
      : p.state === 'crashed'
        ? 'The server stopped.'
        : 'The server could not be started.';
  if (typeof p.next_try_at !== 'number' || !Number.isFinite(p.next_try_at)) return text;
  return `${text} (next try at ${new Date(p.next_try_at).toLocaleTimeString()})`;
}

/**
 * Distinct photos among face jobs: a photo processed again has two jobs. Given the event's photos,
 * only those still in it count, so that the line agrees with the event's own count after a deletion.
 */
export const photosOfJobs = (jobs: readonly { photo_id?: string; job_id: string }[], present?: ReadonlyMap<string, unknown>) =>
  new Set(jobs.filter((j) => !present || !j.photo_id || present.has(j.photo_id)).map((j) => j.photo_id ?? j.job_id)).size;

/** A face job's row label: the photo's file name when the page knows it, or as the back end named it. */
export const faceJobLabel = (job: { photo_id?: string; job_id: string; file_name?: string }, fileNames: ReadonlyMap<string, string>) =>
  (job.photo_id && fileNames.get(job.photo_id)) || job.file_name || (job.photo_id ? `Photo ${job.photo_id.slice(-8)}` : job.job_id);

export function statusFromState(state: unknown, fromEvent: boolean): ServerStatus | null {
  if (state === 'running') return 'online';
  if (state === 'failed_permanent' || state === 'crashed' || state === 'stopped') return 'offline';
  if (state === 'starting') return 'checking';
  return fromEvent ? null : 'checking';
}

// A member of the load report that is missing or of another type reads as unknown: the report
// is the sidecar's, and a panel that throws on it would take the whole tab down.
const shown = (v: unknown) =>
  (typeof v === 'number' && Number.isFinite(v)) || (typeof v === 'string' && v !== '') ? String(v) : '—';
// The sidecar's load figures are percentages: they carry the unit, an unknown one none.
const percent = (v: unknown) => (shown(v) === '—' ? '—' : `${shown(v)}%`);
const obj = (v: unknown) => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null);

export type LoadPanel = { gpu: boolean; title: string; detail: string; figures: string[] };

export function loadPanel(report: unknown): LoadPanel {
  const r = obj(report) ?? {};
  const gpu = obj(r.gpu);
  const isGpu = obj(r.processing_engine)?.type === 'GPU';
  const cpu = obj(r.cpu) ?? {};
  const batch = `batch ${shown(obj(r.performance_metrics)?.optimal_batch_size)}`;
  if (isGpu && gpu) {
    const util = gpu.utilization === 0 || gpu.utilization === '' ? '—' : percent(gpu.utilization);
    return { gpu: true, title: 'GPU accelerated', detail: shown(gpu.name), figures: [`util ${util}`, `vram ${percent(gpu.memory_usage_percent)}`, batch] };
  }
  return {
    gpu: isGpu,
    title: isGpu ? 'GPU accelerated' : 'CPU processing',
    detail: `${shown(cpu.cores)}c / ${shown(cpu.threads)}t`,
    figures: [`cpu ${percent(cpu.usage)}`, `ram ${percent(cpu.memory_usage_percent)}`, batch],
  };
}

export type { BoundingBox, FaceCluster, RepresentativeFace } from '../../../bridge/commands';

/**
 * Where the full-size photo goes inside a crop circle of `size` px so that the face box fills
 * it: the box's top-left corner at the circle's, its longer side across the diameter. The box
 * is in the photo's own pixels, so the scale comes from the box alone, whatever size the photo.
 * Null when the photo or its size is unknown.
 */
export function cropGeometry(face: Partial<RepresentativeFace> | null | undefined, size: number) {
  const w = face?.photo_width;
  const h = face?.photo_height;
  const b = face?.bounding_box;
  if (!face?.photo_url || !w || !h || !b) return null;
  const longer = Math.max(b.width, b.height);
  if (!(longer > 0)) return null;
  const k = size / longer;
  return { k, width: w * k, height: h * k, left: -b.x * k, top: -b.y * k };
}

export type SortKey = 'photos' | 'confidence';
export type SortOrder = 'asc' | 'desc';

export function visibleGroups(groups: readonly FaceCluster[], search: string, key: SortKey, order: SortOrder): FaceCluster[] {
  const needle = search.trim().toLowerCase();
  const kept = needle
    ? groups.filter((g) => String(g.representative_face?.photo_filename ?? '').toLowerCase().includes(needle))
    : [...groups];
  const d = order === 'asc' ? 1 : -1;
  // Array.prototype.sort is stable: equal groups keep the back end's order.
  return kept.sort((a, b) =>
    key === 'photos'
      ? (a.photo_count - b.photo_count) * d
      : ((a.representative_face?.confidence ?? 0) - (b.representative_face?.confidence ?? 0)) * d,
  );
}

/** Clicking a sort button: the active one flips, the other becomes active descending. */
export const nextSort = (key: SortKey, order: SortOrder, clicked: SortKey): [SortKey, SortOrder] =>
  clicked === key ? [key, order === 'asc' ? 'desc' : 'asc'] : [clicked, 'desc'];

export const groupNumber = (clusterId: string) => clusterId.replace(/^cluster_/, '#');

/** Columns of a tile's preview strip. */
export function previewColumns(photoCount: number, previews: number): number {
  return Math.min(previews + (photoCount > 4 ? 1 : 0), 4);
}
