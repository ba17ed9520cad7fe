// The upload tab, the activity views and their texts, rendered over a back end at the transport level.
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { QueryClientProvider } from '@tanstack/react-query';
import type { ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ToastProvider } from '../src/app/Toast';
import type { QueueJob } from '../src/bridge/frameBatcher';
import { listen } from '../src/bridge/ipc';
import { queryClient } from '../src/bridge/queryClient';
import { ActivityChip } from '../src/screens/activity/ActivityChip';
import { ActivityPage } from '../src/screens/activity/ActivityPage';
import { ActivityPopover } from '../src/screens/activity/ActivityPopover';
import {
  clockTime,
  filterCounts,
  jobLabel,
  jobWait,
  noticeLines,
  offersRetry,
  popoverLabel,
  popoverPercent,
  tablePercent,
  passesFilter,
  type ActivityFilter,
} from '../src/screens/activity/activity';
import { reportRetry, retryJobs } from '../src/screens/activity/retry';
import { FacesTab } from '../src/screens/events/detail/FacesTab';
import { UploadJobList } from '../src/screens/events/detail/upload/UploadJobList';
import { PhotoUploader } from '../src/screens/events/detail/PhotoUploader';
import { queuedNotice, rowPercent, walkNotice } from '../src/screens/events/detail/uploader';
import { emptyNotices, namedFaceJobs, readNotices, useQueueStore, type QueueNotices } from '../src/stores/queue';
import { installBackend } from './fakeBackend';

const E = 'e'.repeat(24);
const OTHER = 'f'.repeat(24);
const STATUS = { upload_paused: false, face_paused: false, upload_concurrency: 10, face_concurrency: 4 };
// 10:42 on the local clock, whatever the zone the suite runs in.
const AT = new Date(2026, 0, 5, 10, 42, 7).getTime();
const HB0 = { upload_pending: 0, upload_running: 0, upload_failed: 0, face_pending: 0, face_running: 0, face_failed: 0 };

const job = (over: Partial<QueueJob>): QueueJob => ({
  job_id: 'job-0123456789abcdef',
  kind: 'upload',
  event_id: E,
  batch_id: null,
  status: 'pending',
  attempts: 0,
  ...over,
});

const providers = (node: ReactNode) => (
  <QueryClientProvider client={queryClient}>
    <ToastProvider>{node}</ToastProvider>
  </QueryClientProvider>
);
const wrap = (node: ReactNode) => render(providers(node));


beforeEach(() => {
  localStorage.clear();
  queryClient.clear();
  useQueueStore.setState({ jobs: new Map(), heartbeat: HB0, uploadPaused: false, facePaused: false, notices: emptyNotices() });
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'log').mockImplementation(() => {});
});
afterEach(cleanup);

describe('job texts', () => {
  it.each([
    [job({ file_path: 'C:\\shoot\\day 1\\IMG_1.jpg' }), 'upload', 'IMG_1.jpg', 'IMG_1.jpg'],
    [job({ file_path: '/shoot/IMG_2.jpg' }), 'upload', 'IMG_2.jpg', 'IMG_2.jpg'],
    [job({}), 'upload', '89abcdef', 'job-0123456789abcdef'],
    [job({ kind: 'face', photo_id: 'ffffffa1b2c3d4' }), 'face', 'a1b2c3d4', 'Photo b2c3d4'],
    // A face job read back after a reload carries its photo's file name.
    [job({ kind: 'face', photo_id: 'ffffffa1b2c3d4', file_name: 'IMG_7.jpg' }), 'face', 'IMG_7.jpg', 'IMG_7.jpg'],
  ] as const)('%#: table %j, pop-over %j', (j, kind, table, pop) => {
    expect(jobLabel(j)).toBe(table);
    expect(popoverLabel(j, kind)).toBe(pop);
  });

  it("names a live face job after the upload that stored its photo, and keeps the back end's name", () => {
    const jobs = new Map([
      ['u', job({ job_id: 'u', status: 'completed', file_path: 'C:\\shoot\\IMG_9.jpg', photo_id: 'p9' })],
      ['f', job({ job_id: 'f', kind: 'face', photo_id: 'p9' })],
      ['g', job({ job_id: 'g', kind: 'face', photo_id: 'p8', file_name: 'IMG_8.jpg' })],
      ['h', job({ job_id: 'h', kind: 'face', photo_id: 'ffffffa1b2c3d4' })],
    ]);
    expect(namedFaceJobs(jobs).map((j) => jobLabel(j))).toEqual(['IMG_9.jpg', 'IMG_8.jpg', 'a1b2c3d4']);
  });

  it.each([
    [{ status: 'running' }, 50, 50],
    [{ status: 'completed' }, 100, 0],
    [{ status: 'pending' }, 0, 0],
    [{ status: 'running', bytes_done: 30, bytes_total: 40 }, 75, 75],
    [{ status: 'running', bytes_done: 90, bytes_total: 40 }, 100, 100],
    [{ status: 'running', bytes_done: 0, bytes_total: 0 }, 50, 50],
  ] as const)('percent of %j: table %d, pop-over %d', (over, table, pop) => {
    expect(tablePercent(job(over as Partial<QueueJob>))).toBe(table);
    expect(popoverPercent(job(over as Partial<QueueJob>))).toBe(pop);
  });

  it.each([
    ['cancelled', ['all']],
    ['duplicate', ['all']],
    ['deadlettered', ['all', 'failed']],
    ['pending', ['all', 'pending']],
    ['completed', ['all', 'completed']],
  ] as const)('a %s record passes %j', (status, filters) => {
    const all: ActivityFilter[] = ['all', 'running', 'pending', 'failed', 'completed'];
    expect(all.filter((f) => passesFilter(job({ status }), f))).toEqual(filters);
  });

  it.each([
    [{ status: 'failed', error: 'S3 said no' }, true],
    [{ status: 'deadlettered', error: 'file not found: /shoot/a.jpg' }, true],
    [{ status: 'deadlettered', error: 'not an image of a supported format: /shoot/a.jpg' }, false],
    [{ status: 'deadlettered', error: 'not a regular file: /dev/zero' }, false],
    [{ status: 'deadlettered', error: 'hash failed: not an image of a supported format: x' }, true],
    [{ status: 'completed' }, false],
  ] as const)('a record %j offers its own Retry: %s', (over, offered) => {
    expect(offersRetry(job(over as Partial<QueueJob>))).toBe(offered);
  });

  it.each([
    [{ status: 'running' }, 0, true],
    [{ status: 'running', bytes_done: 0, bytes_total: 10 }, 0, true],
    [{ status: 'running', bytes_done: 5, bytes_total: 10 }, 50, false],
    [{ status: 'completed' }, 100, false],
    [{ status: 'failed' }, 0, false],
  ] as const)('upload row %j: %d%%, indeterminate: %s', (over, percent, indeterminate) => {
    expect(rowPercent(job(over as Partial<QueueJob>))).toEqual({ percent, indeterminate });
  });

  it.each([
    [3, 'Day 2', 1, 'Queued 3 files to "Day 2" · 1 duplicate skipped'],
    [2, 'Day 2', 1, 'Queued 2 files to "Day 2" · 1 duplicate skipped'],
    [1, null, 0, 'Queued 1 file'],
    [0, null, 2, 'Queued 0 files · 2 duplicates skipped'],
  ])('%d queued to %j with %d duplicates: %j', (n, folder, d, text) => expect(queuedNotice(n, folder, d)).toBe(text));

  it.each([
    [{ total_files: 120, enqueued: 116, duplicates: 3, errors: 1 }, 'Folder tree: 116 queued · grouped by subfolder · 3 duplicates · 1 errored · 120 found'],
    [{ total_files: 120, enqueued: 117, duplicates: 3, errors: 0 }, 'Folder tree: 117 queued · grouped by subfolder · 3 duplicates · 120 found'],
    [{}, 'Folder tree: 0 queued · grouped by subfolder · 0 duplicates · 0 found'],
  ])('walk %j reads %j', (p, text) =>
    expect(walkNotice({ batchId: 'b', mode: 'Folder tree', hint: ' · grouped by subfolder' }, p)).toBe(text),
  );
});

describe('photo uploader', () => {
  function backend(extra: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
    return installBackend({
      queue_status: () => STATUS,
      get_event_folders: () => [],
      cancel_event_jobs: () => 2,
      force_abort_event: () => 2,
      ...extra,
    });
  }

  it('shows a folder walk summary that came before the answer naming its batch', async () => {
    let answer: (v: unknown) => void = () => {};
    const b = backend({
      'plugin:dialog|open': () => '/shoot',
      enqueue_folder_upload: () => new Promise((r) => (answer = r)),
    });
    wrap(<PhotoUploader eventId={E} />);
    fireEvent.click(screen.getByText('Folder tree'));
    await waitFor(() => expect(b.names()).toContain('enqueue_folder_upload'));
    expect(b.calls.find((c) => c.cmd === 'plugin:dialog|open')?.args).toEqual({ options: { directory: true, multiple: false } });
    expect(b.calls.find((c) => c.cmd === 'enqueue_folder_upload')?.args).toEqual({
      eventId: E,
      folderPath: '/shoot',
      recursive: true,
      folderName: null,
      compressionQuality: 25,
    });
    act(() => {
      b.emit('folder-walk', { type: 'folder_walk_complete', event_id: OTHER, batch_id: 'b1', total_files: 9, enqueued: 9, duplicates: 0, errors: 0 });
      b.emit('folder-walk', { type: 'folder_walk_complete', event_id: E, batch_id: 'b1', total_files: 120, enqueued: 116, duplicates: 3, errors: 1 });
    });
    await act(async () => answer({ batch_id: 'b1', total_files: 0, enqueued: 0, duplicates: 0, errors: [], sample_ids: [] }));
    await screen.findByText('Folder tree: 116 queued · grouped by subfolder · 3 duplicates · 1 errored · 120 found');
  });

  it('ignores the walk of an earlier pick and shows the one of the latest', async () => {
    let n = 0;
    const b = backend({
      'plugin:dialog|open': () => '/shoot',
      enqueue_folder_upload: () => ({ batch_id: `b${++n}`, total_files: 0, enqueued: 0, duplicates: 0, errors: [], sample_ids: [] }),
    });
    wrap(<PhotoUploader eventId={E} />);
    fireEvent.click(screen.getByText('Select folder'));
    await waitFor(() => expect(n).toBe(1));
    await waitFor(() => expect((screen.getByText('Select folder').closest('button') as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(screen.getByText('Select folder'));
    await waitFor(() => expect(n).toBe(2));
    await waitFor(() => expect((screen.getByText('Select folder').closest('button') as HTMLButtonElement).disabled).toBe(false));
    act(() => b.emit('folder-walk', { type: 'folder_walk_complete', event_id: E, batch_id: 'b1', total_files: 5, enqueued: 5, duplicates: 0, errors: 0 }));
    expect(screen.queryByRole('status')).toBeNull();
    act(() => b.emit('folder-walk', { type: 'folder_walk_complete', event_id: E, batch_id: 'b2', total_files: 4, enqueued: 2, duplicates: 2, errors: 0 }));
    expect(screen.getByRole('status').textContent).toBe('Folder: 2 queued · 2 duplicates · 4 found');
  });

  it('queues picked files one by one, counts duplicates as skipped and lists other failures', async () => {
    const b = backend({
      'plugin:dialog|open': () => ['/a.jpg', '/b.jpg', '/c.jpg', '/d.jpg'],
      enqueue_upload: ({ filePath }) => {
        if (filePath === '/b.jpg') throw { kind: 'validation', message: 'Validation error: duplicate upload (already queued)' };
        if (filePath === '/d.jpg') throw { kind: 'io', message: 'I/O error: gone' };
        return `job-${filePath}`;
      },
      get_event_folders: () => [{ name: 'Day 2', count: 4 }],
    });
    wrap(<PhotoUploader eventId={E} />);
    fireEvent.click(screen.getByText('Select files'));
    await screen.findByText('4 files ready to upload — group them under a folder name to keep the gallery tidy.');
    fireEvent.click(await screen.findByText('Day 2'));
    fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
    await screen.findByText('Queued 2 files to "Day 2" · 1 duplicate skipped');
    expect(screen.getByText('I/O error: gone')).toBeTruthy();
    expect(b.calls.filter((c) => c.cmd === 'enqueue_upload').map((c) => c.args.folderName)).toEqual(['Day 2', 'Day 2', 'Day 2', 'Day 2']);
  });

  it('shows why a picker cannot open on the browser bridge', async () => {
    backend({
      'plugin:dialog|open': () => {
        throw 'dialogs need a display; this run has none';
      },
    });
    wrap(<PhotoUploader eventId={E} />);
    fireEvent.click(screen.getByText('Folder tree'));
    await screen.findByText('dialogs need a display; this run has none');
  });

  it('stops, then force-stops on a second click within 3 s, and only stops again after that', async () => {
    const b = backend();
    useQueueStore.setState({
      jobs: new Map([
        ['u1', job({ job_id: 'u1', status: 'running', file_path: '/a.jpg' })],
        ['u2', job({ job_id: 'u2', status: 'pending', file_path: '/b.jpg' })],
      ]),
    });
    const t0 = Date.now();
    const now = vi.spyOn(Date, 'now').mockReturnValue(t0);
    wrap(<PhotoUploader eventId={E} />);
    fireEvent.click(screen.getByRole('button', { name: 'Stop this event (2)' }));
    await screen.findByText('Signalling 2 jobs. Click again within 3s to force-stop in-flight uploads.');
    now.mockReturnValue(t0 + 2000);
    fireEvent.click(screen.getByRole('button', { name: 'Force stop (2)' }));
    await screen.findByText('Aborting 2 in-flight jobs.');
    await waitFor(() => expect(b.names().filter((n) => n.endsWith('_event') || n === 'cancel_event_jobs')).toEqual(['cancel_event_jobs', 'force_abort_event']));
    await screen.findByRole('button', { name: 'Stop this event (2)' });
    fireEvent.click(screen.getByRole('button', { name: 'Stop this event (2)' }));
    now.mockReturnValue(t0 + 6000);
    fireEvent.click(screen.getByRole('button', { name: /\((2)\)$/ }));
    await waitFor(() => expect(b.names().filter((n) => n === 'cancel_event_jobs').length).toBe(3));
  });

  it('retries a failed file with its folder, says why one without a path cannot be, and clears failed records of every event', async () => {
    const b = backend({ cancel_job: () => null, enqueue_upload: () => 'again' });
    useQueueStore.setState({
      jobs: new Map([
        ['u1', job({ job_id: 'u1', status: 'failed', file_path: '/shoot/a.jpg', folder_name: 'Day 2', error: 'S3 said no' })],
        ['u2', job({ job_id: 'nopath-12345678', status: 'deadlettered' })],
        ['u3', job({ job_id: 'u3', event_id: OTHER, status: 'failed', file_path: '/x.jpg' })],
        ['f1', job({ job_id: 'f1', kind: 'face', event_id: OTHER, status: 'deadlettered', photo_id: 'p' })],
      ]),
    });
    wrap(<PhotoUploader eventId={E} />);
    const retries = screen.getAllByTitle('Retry');
    fireEvent.click(retries[0]);
    await screen.findByText('1 file re-enqueued');
    expect(b.calls.slice(-2)).toEqual([
      { cmd: 'cancel_job', args: { jobId: 'u1' } },
      {
        cmd: 'enqueue_upload',
        args: { eventId: E, filePath: '/shoot/a.jpg', fileHash: null, batchId: null, folderName: 'Day 2', compressionQuality: 25 },
      },
    ]);
    fireEvent.click(retries[1]);
    await screen.findAllByText(/cannot be queued again/);
    expect(b.names().filter((n) => n === 'enqueue_upload').length).toBe(1);
    fireEvent.click(screen.getByRole('button', { name: 'Clear failed' }));
    await screen.findByText('4 failed jobs');
    expect(useQueueStore.getState().jobs.size).toBe(0);
  });

  it('offers no row Retry for a file refused for its content, while "Retry failed" sends it again', async () => {
    const b = backend({ cancel_job: () => null, enqueue_upload: () => 'again' });
    const refused = 'not an image of a supported format: /shoot/notes.jpg';
    useQueueStore.setState({
      jobs: new Map([
        ['u1', job({ job_id: 'u1', status: 'failed', file_path: '/shoot/a.jpg', error: 'S3 said no' })],
        ['u2', job({ job_id: 'u2', status: 'deadlettered', file_path: '/shoot/notes.jpg', error: refused })],
      ]),
    });
    wrap(<PhotoUploader eventId={E} />);
    const rows = screen.getAllByTestId('upload-row');
    expect(rows.map((r) => r.querySelector('[title="Retry"]') !== null)).toEqual([true, false]);
    expect(screen.getByText(refused)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Retry failed (2)' }));
    await screen.findByText('2 files re-enqueued');
    expect(b.calls.filter((c) => c.cmd === 'enqueue_upload').map((c) => c.args.filePath)).toEqual(['/shoot/a.jpg', '/shoot/notes.jpg']);
  });

  it('draws 50 rows and counts the rest', () => {
    installBackend({ queue_status: () => STATUS });
    const jobs = new Map<string, QueueJob>();
    for (let i = 0; i < 60; i++) jobs.set(`u${i}`, job({ job_id: `u${i}`, file_path: `/p/${i}.jpg`, status: 'completed' }));
    useQueueStore.setState({ jobs });
    wrap(<PhotoUploader eventId={E} />);
    expect(screen.getAllByTestId('upload-row').length).toBe(50);
    expect(screen.getByText('… and 10 more')).toBeTruthy();
    expect(screen.getByText('of 60 photos')).toBeTruthy();
  });
});

describe('retry counts', () => {
  const gone = { kind: 'not_found', message: `Not found: event ${OTHER}` };
  // Each case: the jobs retried, what the back end refuses, and the toasts the retry raises.
  it.each([
    ['all queued', ['a', 'b'], [], [['info', 'Retry queued', '2 jobs re-enqueued']]],
    ['one refused', ['a', 'gone'], ['gone'], [['error', 'Retry failed', gone.message], ['info', 'Retry queued', '1 job re-enqueued']]],
    ['all refused', ['gone', 'gone2'], ['gone', 'gone2'], [['error', 'Retry failed', `${gone.message} (and 1 other)`]]],
    ['none', [], [], []],
  ] as const)('%s', async (_name, ids, refused, toasts) => {
    installBackend({
      cancel_job: () => null,
      enqueue_upload: ({ filePath }) => {
        if ((refused as readonly string[]).includes(String(filePath).slice(1))) throw gone;
        return 'again';
      },
    });
    const jobs = ids.map((id) => job({ job_id: id, status: 'deadlettered', file_path: `/${id}`, event_id: id.startsWith('gone') ? OTHER : E }));
    useQueueStore.setState({ jobs: new Map(jobs.map((j) => [j.job_id, j])) });
    const raised: string[][] = [];
    const toast = {
      error: (t: string, d?: string) => raised.push(['error', t, d ?? '']),
      info: (t: string, d?: string) => raised.push(['info', t, d ?? '']),
    };
    const outcome = await retryJobs(jobs, 25);
    expect(outcome.queued).toBe(ids.length - refused.length);
    reportRetry(toast, outcome, 'job');
    expect(raised).toEqual(toasts);
    // A refusal because the event is gone takes that event's records with it.
    const left = [...useQueueStore.getState().jobs.values()].map((j) => j.event_id);
    expect(left.includes(OTHER)).toBe(false);
  });
});

describe('activity views', () => {
  it('counts failed as the filters do, dead-lettered included, over both queues', () => {
    installBackend({ queue_status: () => STATUS });
    useQueueStore.setState({
      heartbeat: { ...HB0, upload_failed: 0 },
      jobs: new Map([
        ['d', job({ job_id: 'd', status: 'deadlettered', file_path: '/d.jpg' })],
        ['f', job({ job_id: 'f', kind: 'face', status: 'failed', photo_id: 'p' })],
        ['c', job({ job_id: 'c', status: 'completed' })],
      ]),
    });
    wrap(<ActivityPage />);
    const card = screen.getByText('across both queues').parentElement!;
    expect(card.textContent).toContain('2');
    expect(screen.getByRole('button', { name: 'Retry failed (1)' })).toBeTruthy();
  });

  it('shows a failed pause where it was pressed', async () => {
    installBackend({
      queue_status: () => STATUS,
      pause_queue: () => {
        throw { kind: 'unavailable', message: 'Unavailable: manager stopped' };
      },
    });
    wrap(<ActivityPage />);
    fireEvent.click(screen.getByRole('button', { name: 'Pause upload' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Pause upload failed: Unavailable: manager stopped');
  });

  it('reads the heartbeat in the tiles and the chip, and hides the chip on the Activity page', () => {
    installBackend({ queue_status: () => STATUS });
    useQueueStore.setState({ heartbeat: { ...HB0, upload_running: 2, upload_pending: 8 } });
    wrap(<ActivityPage />);
    expect(screen.getByText('2/10')).toBeTruthy();
    expect(screen.getByText('2 running · 8 queued')).toBeTruthy();
    cleanup();
    const { container } = wrap(<ActivityChip hidden onOpenActivity={() => {}} />);
    expect(container.textContent).toBe('');
  });

  it('stands the chip aside while an upload card of the open event shows, and brings it back after', () => {
    installBackend({ queue_status: () => STATUS, get_event_folders: () => [] });
    useQueueStore.setState({
      heartbeat: { ...HB0, upload_pending: 2 },
      jobs: new Map([['u1', job({ job_id: 'u1', event_id: OTHER, file_path: '/p/1.jpg' })]]),
    });
    const view = (uploader: string | null) => (
      <>
        {uploader && <PhotoUploader eventId={uploader} />}
        <ActivityChip hidden={false} onOpenActivity={() => {}} />
      </>
    );
    const { rerender } = wrap(view(E));
    // This event has no uploads, so no card: the chip stays.
    expect(screen.queryByTitle('View activity')).toBeTruthy();
    rerender(providers(view(OTHER)));
    expect(screen.getByText('of 1 photo')).toBeTruthy();
    expect(screen.queryByTitle('View activity')).toBeNull();
    rerender(providers(view(null)));
    expect(screen.queryByTitle('View activity')).toBeTruthy();
  });

  it('stands the chip aside on the faces tab, whose own cards show the face work and "Run matching"', () => {
    installBackend({ queue_status: () => STATUS, get_event_stats: () => ({ photo_count: 0, face_count: 0, processed_faces: 0 }) });
    vi.stubGlobal('fetch', vi.fn(async () => new Response('down', { status: 503 })));
    useQueueStore.setState({ heartbeat: { ...HB0, face_pending: 2 } });
    const view = (faces: boolean) => (
      <>
        {faces && <FacesTab eventId={E} />}
        <ActivityChip hidden={false} onOpenActivity={() => {}} />
      </>
    );
    const { rerender } = wrap(view(true));
    expect(screen.queryByTitle('View activity')).toBeNull();
    rerender(providers(view(false)));
    expect(screen.queryByTitle('View activity')).toBeTruthy();
    vi.unstubAllGlobals();
  });

  it('shows face work alone in the chip without a progress bar', () => {
    installBackend({ queue_status: () => STATUS });
    useQueueStore.setState({ heartbeat: { ...HB0, face_running: 1, face_pending: 2 } });
    wrap(<ActivityChip hidden={false} onOpenActivity={() => {}} />);
    expect(screen.getByText('3 active jobs')).toBeTruthy();
    expect(screen.getByText('0/0 up · 1/3 face')).toBeTruthy();
    expect(screen.queryByRole('progressbar')).toBeNull();
  });

  it.each([
    [1, '1 active task'],
    [0, 'All caught up'],
  ])('the pop-over header with %d active reads %j', (n, text) => {
    installBackend({ queue_status: () => STATUS });
    wrap(<ActivityPopover totalActive={n} onOpen={() => {}} />);
    fireEvent.click(screen.getByTitle('Activity'));
    expect(screen.getByText(text)).toBeTruthy();
  });

  it('lists the first five running uploads in the pop-over', () => {
    installBackend({ queue_status: () => STATUS });
    const jobs = new Map<string, QueueJob>();
    for (let i = 0; i < 7; i++) jobs.set(`u${i}`, job({ job_id: `u${i}`, file_path: `/p/${i}.jpg`, status: 'running' }));
    useQueueStore.setState({ jobs });
    wrap(<ActivityPopover totalActive={7} onOpen={() => {}} />);
    fireEvent.click(screen.getByTitle('Activity'));
    expect(screen.getAllByTestId('popover-row').map((r) => r.textContent)).toEqual(
      ['0.jpg50%', '1.jpg50%', '2.jpg50%', '3.jpg50%', '4.jpg50%'],
    );
  });

  it('retries the failed face jobs one after another and reports the count', async () => {
    const order: string[] = [];
    const b = installBackend({
      queue_status: () => STATUS,
      cancel_job: ({ jobId }) => void order.push(`cancel ${jobId}`),
      enqueue_face_processing: ({ photoId }) => {
        order.push(`enqueue ${photoId}`);
        return 'n';
      },
    });
    const jobs = new Map<string, QueueJob>();
    for (const i of [1, 2, 3]) jobs.set(`f${i}`, job({ job_id: `f${i}`, kind: 'face', photo_id: `p${i}`, status: i === 3 ? 'deadlettered' : 'failed' }));
    jobs.set('f4', job({ job_id: 'f4', kind: 'face', photo_id: 'p4', status: 'cancelled' }));
    useQueueStore.setState({ jobs });
    wrap(<ActivityPage />);
    fireEvent.click(screen.getByText('Face processing'));
    fireEvent.click(screen.getByRole('button', { name: 'Retry failed (3)' }));
    await screen.findByText('3 jobs re-enqueued');
    expect(order).toEqual(['cancel f1', 'enqueue p1', 'cancel f2', 'enqueue p2', 'cancel f3', 'enqueue p3']);
    expect(b.calls.find((c) => c.cmd === 'enqueue_face_processing')?.args).toEqual({ eventId: E, photoId: 'p1', batchId: null });
    fireEvent.click(screen.getByRole('button', { name: /^Running/ }));
    expect(screen.getByText('Nothing matches')).toBeTruthy();
    expect(screen.getByText('Try a different filter to see other jobs.')).toBeTruthy();
  });

  it.each([
    [{ held_upload: 300 }, ['held'], '300 uploads are kept aside: their events are not in the database.'],
    [{ held_upload: 1 }, ['held'], '1 upload is kept aside: its event is not in the database.'],
    [{ held_upload: 1 }, ['held'], 'That event was not deleted here (the jobs of an event deleted here are dropped)'],
    [{ held_upload: 2, held_face: 1 }, ['held'], '2 uploads and 1 face job are kept aside'],
    [{ journal_lost: 3 }, ['journal'], '3 queue entries could not be read at start: the queue journal was damaged.'],
    [{ journal_lost: 1 }, ['journal'], '1 queue entry could not be read'],
    [{ store: 'The database crash is empty.', held_face: 2 }, ['store', 'held'], 'The database crash is empty.'],
    [{}, [], ''],
    [
      { waiting: [{ cause: 'store', since: AT, uploads: 7, faces: 0, running: [] }], store: 'The database crash is empty.' },
      ['wait-store', 'store'],
      `Waiting for the photo store — it has not answered since ${clockTime(AT)}; uploads continue when it is back`,
    ],
    [{ waiting: [{ cause: 'sidecar', since: AT, uploads: 0, faces: 3, running: [] }] }, ['wait-sidecar'], `it has been down since ${clockTime(AT)}`],
    [{ waiting: [{ cause: 'disk', since: AT, uploads: 1, faces: 0, running: ['u'] }] }, ['wait-disk'], 'Waiting for disk space'],
  ])('says the notices %j', (over, ids, text) => {
    const lines = noticeLines({ ...emptyNotices(), ...(over as Partial<QueueNotices>) });
    expect(lines.map((l) => l.id)).toEqual(ids);
    if (text) expect(lines[0].text).toContain(text);
    expect(lines.filter((l) => l.discard).map((l) => l.id)).toEqual((ids as string[]).includes('held') ? ['held'] : []);
  });

  it('shows the store sentence, the held jobs with a way to discard them and the journal loss', async () => {
    const sentence = 'The database crash is empty, but files of an earlier run remain.';
    let held = 300;
    const b = installBackend({
      queue_status: () => ({ ...STATUS, notices: { journal_lost: 2, held_upload: held, held_face: 0, store: sentence } }),
      discard_held_jobs: () => {
        const n = held;
        held = 0;
        return n;
      },
    });
    await useQueueStore.getState().refreshStatus();
    wrap(<ActivityPage />);
    const texts = () => screen.queryAllByTestId('queue-notice').map((n) => n.textContent ?? '');
    expect(texts()).toHaveLength(3);
    expect(texts()[0]).toContain(sentence);
    expect(texts()[1]).toContain('300 uploads are kept aside');
    expect(texts()[2]).toContain('2 queue entries could not be read');
    fireEvent.click(screen.getByRole('button', { name: 'Discard held jobs' }));
    expect(b.names()).not.toContain('discard_held_jobs');
    fireEvent.click(await screen.findByRole('button', { name: 'Discard' }));
    await waitFor(() => expect(texts()).toHaveLength(2));
    expect(b.names()).toContain('discard_held_jobs');
    expect(texts().some((t) => t.includes('kept aside'))).toBe(false);
    // The loss is news once; the store's sentence stays while its cause does.
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    expect(texts()).toEqual([expect.stringContaining(sentence)]);
  });

  it('pauses the selected queue and follows the queue-status event', async () => {
    const b = installBackend({ queue_status: () => STATUS, pause_queue: () => null });
    await useQueueStore.getState().ensureSubscribed();
    // The store may have subscribed in an earlier test: this connects the new back end's stream.
    await listen('connect', () => {});
    wrap(<ActivityPage />);
    fireEvent.click(screen.getByText('Face processing'));
    fireEvent.click(screen.getByText('Pause face'));
    await waitFor(() => expect(b.calls.at(-1)).toEqual({ cmd: 'pause_queue', args: { kind: 'face' } }));
    expect(screen.getByText('Pause face')).toBeTruthy();
    act(() => b.emit('queue-status', { type: 'queue_paused', kind: 'face' }));
    expect(screen.getByText('Resume face')).toBeTruthy();
  });

  it('reads the waits of queue_status, and drops those it cannot read', () => {
    const n = readNotices({
      waiting: [
        { cause: 'store', since: AT, uploads: 2, faces: 0, running: ['a', 7, 'b'] },
        { cause: 'weather', since: AT },
        { cause: 'disk', since: 'soon' },
      ],
    });
    expect(n.waiting).toEqual([{ cause: 'store', since: AT, uploads: 2, faces: 0, running: ['a', 'b'] }]);
    expect(readNotices({}).waiting).toEqual([]);
  });

  it('says why work waits on the Activity page, its rows, the chip and the upload tab, and counts it as waiting', async () => {
    const waiting = [{ cause: 'store', since: AT, uploads: 2, faces: 0, running: ['u1', 'u2'] }];
    installBackend({ queue_status: () => ({ ...STATUS, notices: { journal_lost: 0, held_upload: 0, held_face: 0, store: null, waiting } }) });
    useQueueStore.setState({
      heartbeat: { ...HB0, upload_running: 3, upload_pending: 1 },
      jobs: new Map([
        ['u1', job({ job_id: 'u1', status: 'running', file_path: '/s/1.jpg' })],
        ['u2', job({ job_id: 'u2', status: 'running', file_path: '/s/2.jpg' })],
        ['u3', job({ job_id: 'u3', status: 'running', file_path: '/s/3.jpg' })],
        ['u4', job({ job_id: 'u4', status: 'pending', file_path: '/s/4.jpg' })],
      ]),
    });
    await useQueueStore.getState().refreshStatus();
    const words = `Waiting for the photo store — it has not answered since ${clockTime(AT)}; uploads continue when it is back`;
    wrap(<ActivityPage />);
    expect(screen.getAllByTestId('queue-notice').map((n) => n.textContent)).toEqual([words]);
    expect(screen.getAllByTestId('job-wait').map((n) => n.textContent)).toEqual([words, words]);
    expect(screen.getByText('1 running · 2 waiting · 1 queued')).toBeTruthy();
    expect(screen.getByRole('button', { name: /^Waiting/ }).textContent).toContain('2');
    expect(screen.getByRole('button', { name: /^Running/ }).textContent).toContain('1');
    cleanup();
    wrap(<ActivityChip hidden={false} onOpenActivity={() => {}} />);
    expect(screen.getByText(`Waiting for the photo store since ${clockTime(AT)}`)).toBeTruthy();
    cleanup();
    wrap(<UploadJobList uploads={[...useQueueStore.getState().jobs.values()]} onRetry={() => {}} />);
    expect(screen.getAllByTestId('job-wait')).toHaveLength(2);
    expect(screen.getAllByText('waiting')).toHaveLength(2);
  });

  it('counts the face jobs held while the face service is down as waiting', () => {
    const notices = { ...emptyNotices(), waiting: [{ cause: 'sidecar' as const, since: AT, uploads: 0, faces: 2, running: [] }] };
    const jobs = [
      job({ job_id: 'f1', kind: 'face', status: 'pending', photo_id: 'p1' }),
      job({ job_id: 'f2', kind: 'face', status: 'completed', photo_id: 'p2' }),
      job({ job_id: 'u1', status: 'pending' }),
    ];
    expect(jobs.map((j) => jobWait(j, notices)?.cause ?? null)).toEqual(['sidecar', null, null]);
    expect(filterCounts(jobs, notices)).toEqual({ all: 3, running: 0, waiting: 1, pending: 1, failed: 0, completed: 1 });
    expect(filterCounts(jobs)).toEqual({ all: 3, running: 0, waiting: 0, pending: 2, failed: 0, completed: 1 });
  });
});
