// The faces tab's rules and the face groups, as tables, and both cards rendered over a fake back end.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { QueryClientProvider, useQuery } from '@tanstack/react-query';
import type { ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ToastProvider } from '../src/app/Toast';
import { queryClient } from '../src/bridge/queryClient';
import { resetSidecarState } from '../src/bridge/sidecar';
import { FaceGroupsCard } from '../src/screens/events/detail/FaceGroupsCard';
import { FacesTab } from '../src/screens/events/detail/FacesTab';
import {
  applyFaceEvent,
  applySidecarProgress,
  applyStatsAnswer,
  cropGeometry,
  loadPanel,
  plainExit,
  nextSort,
  previewColumns,
  visibleGroups,
  type FaceCluster,
  type Progress,
} from '../src/screens/events/detail/faces';
import { useAppSettings } from '../src/stores/appSettings';
import { useQueueStore } from '../src/stores/queue';
import { installBackend } from './fakeBackend';

const E = 'e'.repeat(24);
const idle: Progress = { running: false, progress: 0, highest: 0 };

const cluster = (i: number, over: Partial<FaceCluster> = {}, face: Partial<FaceCluster['representative_face']> = {}): FaceCluster => ({
  cluster_id: `cluster_${i}`,
  face_count: 1,
  photo_count: 1,
  photo_ids: ['p1'],
  similarity_threshold: 0.45,
  ...over,
  representative_face: {
    photo_id: 'p1',
    photo_filename: `IMG_${i}.jpg`,
    bounding_box: { x: 10, y: 20, width: 100, height: 100 },
    confidence: 0.5,
    photo_url: 'http://s3.test/p1.jpg',
    photo_width: 1000,
    photo_height: 800,
    ...face,
  },
});

function wrap(node: ReactNode) {
  return render(
    <QueryClientProvider client={queryClient}>
      <ToastProvider>{node}</ToastProvider>
    </QueryClientProvider>,
  );
}

beforeEach(() => {
  queryClient.clear();
  localStorage.clear();
  resetSidecarState();
  useAppSettings.setState({ clusteringThreshold: 0.45 });
  useQueueStore.setState({ jobs: new Map() });
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(cleanup);

describe('face crop geometry', () => {
  it.each([
    // The box's longer side spans the circle; the photo is drawn at its own size times that scale.
    [{ x: 400, y: 300, width: 200, height: 250 }, 4000, 3000, 56, { k: 0.224, width: 896, height: 672, left: -89.6, top: -67.2 }],
    [{ x: 0, y: 0, width: 50, height: 50 }, 100, 100, 50, { k: 1, width: 100, height: 100, left: -0, top: -0 }],
    // A 24 MP photo and a small one: the same relative box lands on the same spot of the circle.
    [{ x: 3000, y: 2000, width: 600, height: 600 }, 6000, 4000, 60, { k: 0.1, width: 600, height: 400, left: -300, top: -200 }],
    [{ x: 300, y: 200, width: 60, height: 60 }, 600, 400, 60, { k: 1, width: 600, height: 400, left: -300, top: -200 }],
  ])('box %j on %d×%d at %d px', (box, w, h, size, want) => {
    const g = cropGeometry({ photo_url: 'u', photo_width: w, photo_height: h, bounding_box: box }, size)!;
    for (const [key, v] of Object.entries(want)) expect(g[key as keyof typeof g]).toBeCloseTo(v, 6);
  });

  it.each([
    [{ photo_url: null, photo_width: 10, photo_height: 10, bounding_box: { x: 0, y: 0, width: 5, height: 5 } }],
    [{ photo_url: 'u', photo_width: 0, photo_height: 10, bounding_box: { x: 0, y: 0, width: 5, height: 5 } }],
    [{ photo_url: 'u', photo_width: 10, photo_height: 10, bounding_box: { x: 0, y: 0, width: 0, height: 0 } }],
    [{ photo_url: 'u' }],
  ])('%j has no crop', (face) => expect(cropGeometry(face as never, 56)).toBeNull());
});

describe('face groups list', () => {
  const groups = [
    cluster(0, { photo_count: 3 }, { confidence: 0.7, photo_filename: 'img_120.jpg' }),
    cluster(1, { photo_count: 7 }, { confidence: 0.9, photo_filename: 'DSC_1.jpg' }),
    cluster(2, { photo_count: 3 }, { confidence: 0.8, photo_filename: 'IMG_12.JPG' }),
  ];
  it.each([
    ['', 'photos', 'desc', ['cluster_1', 'cluster_0', 'cluster_2']],
    ['', 'photos', 'asc', ['cluster_0', 'cluster_2', 'cluster_1']],
    ['', 'confidence', 'desc', ['cluster_1', 'cluster_2', 'cluster_0']],
    ['  IMG_12 ', 'photos', 'desc', ['cluster_0', 'cluster_2']],
    ['nothing', 'photos', 'desc', []],
  ] as const)('search %j by %s %s', (search, key, order, ids) =>
    expect(visibleGroups(groups, search, key, order).map((g) => g.cluster_id)).toEqual(ids),
  );

  it.each([
    ['photos', 'desc', 'photos', ['photos', 'asc']],
    ['photos', 'asc', 'confidence', ['confidence', 'desc']],
    ['confidence', 'desc', 'confidence', ['confidence', 'asc']],
  ] as const)('%s %s, click %s', (key, order, clicked, want) => expect(nextSort(key, order, clicked)).toEqual(want));

  it.each([
    [7, 4, 4],
    [3, 3, 3],
    [4, 4, 4],
    [1, 1, 1],
  ])('%d photos with %d previews: %d columns', (count, previews, cols) => expect(previewColumns(count, previews)).toBe(cols));
});

describe('progress sources', () => {
  it.each([
    [idle, { photo_count: 40, processed_faces: 10 }, { running: true, progress: 25, highest: 25 }],
    [{ running: true, progress: 30, highest: 30 }, { photo_count: 40, processed_faces: 10 }, { running: true, progress: 30, highest: 30 }],
    [{ running: true, progress: 30, highest: 25 }, { photo_count: 40, processed_faces: 40 }, { running: false, progress: 100, highest: 25 }],
    [idle, { photo_count: 40, processed_faces: 0 }, idle],
    [idle, { photo_count: 0, processed_faces: 0 }, idle],
    [idle, undefined, idle],
  ])('statistics answer %#', (state, stats, want) => expect(applyStatsAnswer(state, stats)).toEqual(want));

  it.each([
    [{ running: true, progress: 10, highest: 0 }, { total_photos: 4, processed_photos: 3 }, 75, true, false],
    [{ running: true, progress: 80, highest: 0 }, { total_photos: 4, processed_photos: 3 }, 80, true, false],
    [{ running: true, progress: 80, highest: 0 }, { total_photos: 4, processed_photos: 4 }, 100, false, true],
    [{ running: true, progress: 5, highest: 0 }, { total_photos: 0, processed_photos: 0 }, 5, true, false],
    [{ running: true, progress: 5, highest: 0 }, { total_photos: 4 }, 5, true, false],
  ])('face-processing event %#', (state, payload, progress, running, refetch) => {
    const r = applyFaceEvent(state, payload);
    expect([r.state.progress, r.state.running, r.refetch]).toEqual([progress, running, refetch]);
  });

  it.each([
    [{ status: 'processing', total: 8, processed: 2 }, { running: true, progress: 25 }],
    [{ status: 'processing', total: 0, processed: 0 }, { running: false, progress: 0 }],
    [{ status: 'completed', total: 8, processed: 8 }, { running: false, progress: 100 }],
    [{ status: 'idle' }, { running: false, progress: 0 }],
    [null, { running: false, progress: 0 }],
  ])('sidecar progress %j', (body, want) => expect(applySidecarProgress(idle, body)).toMatchObject(want));
});

describe('machine load', () => {
  it.each([
    [
      { processing_engine: { type: 'GPU' }, gpu: { name: 'RTX 4090', utilization: 0, memory_usage_percent: 31 }, performance_metrics: { optimal_batch_size: 16 } },
      { gpu: true, title: 'GPU accelerated', detail: 'RTX 4090', figures: ['util —', 'vram 31%', 'batch 16'] },
    ],
    [
      { processing_engine: { type: 'CPU' }, cpu: { cores: 8, threads: 16, usage: 12.5, memory_usage_percent: '40' }, performance_metrics: { optimal_batch_size: 4 } },
      { gpu: false, title: 'CPU processing', detail: '8c / 16t', figures: ['cpu 12.5%', 'ram 40%', 'batch 4'] },
    ],
    // Members missing or of another type read as unknown.
    [{}, { gpu: false, title: 'CPU processing', detail: '—c / —t', figures: ['cpu —', 'ram —', 'batch —'] }],
    [
      { processing_engine: 'GPU', cpu: [1, 2], performance_metrics: null },
      { gpu: false, title: 'CPU processing', detail: '—c / —t', figures: ['cpu —', 'ram —', 'batch —'] },
    ],
    [
      { processing_engine: { type: 'GPU' }, cpu: { cores: { n: 8 }, threads: 16, usage: null } },
      { gpu: true, title: 'GPU accelerated', detail: '—c / 16t', figures: ['cpu —', 'ram —', 'batch —'] },
    ],
    [null, { gpu: false, title: 'CPU processing', detail: '—c / —t', figures: ['cpu —', 'ram —', 'batch —'] }],
  ])('%j', (report, want) => expect(loadPanel(report)).toEqual(want));
});

describe('face groups card', () => {
  it('asks at the set threshold, shows the groups with crops on the face, and reports a new matching run', async () => {
    useAppSettings.setState({ clusteringThreshold: 0.45 });
    let answer = [cluster(0, { photo_count: 7, face_count: 9, photo_ids: ['p1', 'p2', 'p3', 'p4', 'p5'] }, { confidence: 0.87 }), cluster(1, {}, { photo_url: null })];
    const b = installBackend({
      cluster_faces_in_event: () => answer,
      get_photos: () => [{ id: 'p1', file_name: 'a.jpg', file_size: 1, s3_url: 'http://s3.test/p1.jpg', thumbnail_s3_url: null, width: 1, height: 1, face_count: 1 }],
    });
    wrap(<FaceGroupsCard eventId={E} />);
    await screen.findByText('Person · #0');
    expect(b.calls.find((c) => c.cmd === 'cluster_faces_in_event')?.args).toEqual({ eventId: E, similarityThreshold: 0.45 });
    expect(screen.getByText('Clustering at 45% similarity · tune in Settings → Face clustering')).toBeTruthy();
    expect(screen.getByText('9 faces · 87% conf.')).toBeTruthy();
    expect(screen.getByText('+3')).toBeTruthy();
    expect(screen.getByText('2 groups · showing 2')).toBeTruthy();
    const crop = screen.getByTestId('face-crop') as HTMLImageElement;
    const px = (v: string) => Number(parseFloat(v).toFixed(6));
    expect([crop.style.left, crop.style.top, crop.style.width, crop.style.height].map(px)).toEqual([-5.6, -11.2, 560, 448]);
    expect(crop.style.maxWidth).toBe('none');
    expect(screen.getAllByTestId('face-crop-placeholder').length).toBe(1);

    fireEvent.change(screen.getByLabelText('Search face groups'), { target: { value: 'zzz' } });
    await screen.findByText('No groups match the current filters');
    fireEvent.click(screen.getByText('Reset filters'));
    await screen.findByText('Person · #1');

    answer = [];
    fireEvent.click(screen.getAllByText('Run matching')[0]);
    await screen.findByText('0 groups found');
    await screen.findByText('No face groups yet');
  });

  it('shows a failed request with its message and a way to try again', async () => {
    queryClient.setDefaultOptions({ queries: { ...queryClient.getDefaultOptions().queries, retry: false } });
    installBackend({
      cluster_faces_in_event: () => {
        throw { kind: 'database', message: 'Database error: down' };
      },
      get_photos: () => [],
    });
    try {
      wrap(<FaceGroupsCard eventId={E} />);
      await screen.findByText('Could not load face groups');
      expect(screen.getByText('Database error: down')).toBeTruthy();
      expect(screen.getByText('Try again')).toBeTruthy();
    } finally {
      queryClient.setDefaultOptions({ queries: { ...queryClient.getDefaultOptions().queries, retry: 2 } });
    }
  });
});

describe('faces tab', () => {
  function backend(stats: object, state = 'running') {
    vi.stubGlobal('fetch', vi.fn(async () => new Response('down', { status: 503 })));
    return installBackend({
      get_event_stats: () => stats,
      get_python_server_status: () => ({ state, port: null, pid: null, last_error: null }),
      get_python_port: () => 5999,
      enqueue_event_face_processing: () => ({ batch_id: 'b', total_photos: 40, enqueued: 30, duplicates: 0, errors: 0 }),
      cluster_faces_in_event: () => [],
      get_photos: () => [],
    });
  }
  afterEach(() => vi.unstubAllGlobals());

  it('shows its own statistics answer of 10 of 40 as a running run at 25 %', async () => {
    backend({ photo_count: 40, face_count: 12, processed_faces: 10 });
    wrap(<FacesTab eventId={E} />);
    await screen.findByText('Processing faces…');
    expect(screen.getAllByText('25%').length).toBe(2);
    expect(screen.getByText('Running')).toBeTruthy();
    await screen.findByText('Ready');
  });

  it('shows why the server is down and when the supervisor tries again', async () => {
    const api = backend({ photo_count: 40, face_count: 12, processed_faces: 10 }, 'crashed');
    const at = Date.UTC(2026, 11, 17, 12, 3, 4);
    wrap(<FacesTab eventId={E} />);
    await screen.findByText('Offline');
    act(() =>
      api.emit('python-server-status', { state: 'crashed', reason: '7 consecutive exits during start: Some(1)', next_try_at: at }),
    );
    await screen.findByText(
      `Last error: 7 consecutive exits during start: exit code 1 (next try at ${new Date(at).toLocaleTimeString()})`,
    );
  });

  it.each([
    ['8 consecutive exits during start: None', '8 consecutive exits during start: no reason given'],
    ['python exited: Some(-1)', 'python exited: exit code -1'],
    ['python exited during start: None: model file missing', 'python exited during start: no reason given: model file missing'],
    ['health check timeout', 'health check timeout'],
    ['Nonesuch: None of it', 'Nonesuch: None of it'],
  ])('says the exit %j as %j', (raw, plain) => expect(plainExit(raw)).toBe(plain));

  it('says a paused face queue is paused, not running', async () => {
    backend({ photo_count: 40, face_count: 12, processed_faces: 10 });
    useQueueStore.setState({ facePaused: true });
    wrap(<FacesTab eventId={E} />);
    await screen.findByText('Paused — resume the face queue to go on');
    expect(screen.queryByText('Running')).toBeNull();
    expect(screen.queryByText('Processing faces…')).toBeNull();
    useQueueStore.setState({ facePaused: false });
  });

  it("reads the sidecar's progress of the event through the program, which holds the sidecar's secret", async () => {
    const fetched: string[] = [];
    const fake = installBackend({
      get_event_stats: () => ({ photo_count: 40, face_count: 0, processed_faces: 0 }),
      get_python_server_status: () => ({ state: 'running', port: 5999, pid: 1, last_error: null }),
      get_python_port: () => 5999,
      get_sidecar_event_progress: () => ({ status: 'processing', total: 8, processed: 2 }),
      cluster_faces_in_event: () => [],
      get_photos: () => [],
    });
    vi.stubGlobal(
      'fetch',
      vi.fn(async (url: string) => {
        fetched.push(url);
        return new Response(url.endsWith('/health') ? '{"status":"healthy"}' : '{}', { status: 200 });
      }),
    );
    wrap(<FacesTab eventId={E} />);
    await screen.findByText('Processing faces…');
    expect(screen.getAllByText('25%').length).toBeGreaterThan(0);
    expect(fake.calls.some((c) => c.cmd === 'get_sidecar_event_progress' && c.args.eventId === E)).toBe(true);
    expect(fetched.some((u) => u.includes('/progress'))).toBe(false);
  });

  it('shows the statistics of the detail page as a partial run with a resume button, disabled while offline', async () => {
    backend({ photo_count: 40, face_count: 12, processed_faces: 10 }, 'stopped');
    queryClient.setQueryData(['event-stats', E], { photo_count: 40, face_count: 12, processed_faces: 10 });
    wrap(<FacesTab eventId={E} />);
    await screen.findByText('Offline');
    expect(screen.getByText('10/40')).toBeTruthy();
    expect(screen.getByText('Start server')).toBeTruthy();
    const resume = screen.getByText('Resume processing').closest('button') as HTMLButtonElement;
    expect(resume.disabled).toBe(true);
    expect(resume.title).toBe('Start the Python server first');
  });

  it('asks at once over the detail page placeholder, and shows the real answer', async () => {
    backend({ photo_count: 40, face_count: 31, processed_faces: 40 });
    function DetailPlaceholder() {
      useQuery({
        queryKey: ['event-stats', E],
        queryFn: () => ({ photo_count: 40, face_count: 31, processed_faces: 40 }),
        staleTime: 15_000,
        initialData: { photo_count: 40, face_count: 0, processed_faces: 0 },
        initialDataUpdatedAt: Date.now(),
      });
      return null;
    }
    wrap(
      <>
        <DetailPlaceholder />
        <FacesTab eventId={E} />
      </>,
    );
    await screen.findByText('All 40 photos processed · 31 faces detected.');
    expect(screen.queryByText('Start face processing')).toBeNull();
  });

  it('is not all processed while face jobs of the event wait, as after "Reprocess all photos"', async () => {
    backend({ photo_count: 40, face_count: 31, processed_faces: 40 });
    const job = (i: number, status: 'pending' | 'running' | 'completed', event = E) =>
      [`f${i}`, { job_id: `f${i}`, kind: 'face' as const, event_id: event, photo_id: `p${i}`, batch_id: 'b', status, attempts: 0 }] as const;
    const waiting = [...Array(14)].map((_, i) => job(i, i < 4 ? 'running' : 'pending'));
    useQueueStore.setState({ jobs: new Map([...waiting, job(99, 'pending', 'f'.repeat(24))]) });
    wrap(<FacesTab eventId={E} />);
    await screen.findByText('26 / 40 photos');
    expect(screen.getAllByText('65%').length).toBe(2);
    expect(screen.queryByText(/^All 40 photos processed/)).toBeNull();
    act(() => useQueueStore.setState({ jobs: new Map([...Array(14)].map((_, i) => job(i, 'completed'))) }));
    await screen.findByText('All 40 photos processed · 31 faces detected.');
  });

  it('starts processing without forcing, and returns to the start view with the failure when the command fails', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => new Response('down', { status: 503 })));
    queryClient.setQueryData(['event-stats', E], { photo_count: 40, face_count: 0, processed_faces: 0 });
    installBackend({
      get_event_stats: () => ({ photo_count: 40, face_count: 0, processed_faces: 0 }),
      get_python_server_status: () => ({ state: 'running' }),
      get_python_port: () => 5999,
      enqueue_event_face_processing: () => {
        throw { kind: 'database', message: 'Database error: down' };
      },
      cluster_faces_in_event: () => [],
      get_photos: () => [],
    });
    wrap(<FacesTab eventId={E} />);
    await screen.findByText('Ready');
    fireEvent.click(screen.getByText('Start face processing'));
    await screen.findByText('Start face processing failed: Database error: down');
    await screen.findByText('Start face processing');
    expect(screen.queryByText('Processing faces…')).toBeNull();
  });
});
