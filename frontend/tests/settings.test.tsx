import { formatDay } from '../src/bridge/format';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import type { ReactNode } from 'react';
import { ToastProvider } from '../src/app/Toast';
import { SettingsPage } from '../src/screens/settings/SettingsPage';
import { useAuthStore } from '../src/stores/auth';
import { useQueueStore } from '../src/stores/queue';
import { resetUpdater } from '../src/updater/store';
import { installBackend } from './fakeBackend';

const counts = (o: Partial<Record<string, number>> = {}) => ({
  pending: 0,
  running: 0,
  completed: 0,
  failed: 0,
  cancelled: 0,
  deadlettered: 0,
  ...o,
});

const REPORT = {
  event_count: 12,
  storage: { used: 1024 ** 3, face_bytes: 1_073_742, photo_count: 1234567, face_count: 4000 },
  operations: { class_a: 600, class_b: 400, free_per_month: 1000, free_applied: 1000, billable: 0, available: true },
  costs: { storage_cost: 1.8, face_storage_cost: 0.1, operations_cost: 0, fixed_cost: 0, subtotal: 1234.4, gst: 222.6, total_cost: 123456.7, currency: 'INR' },
  rates: { image_storage_per_gb_inr: 1.8, face_storage_per_gb_inr: 0, gst_percent: 18 },
  fixed_charges: [],
  period: { start: '2026-12-01', end: '2026-12-31' },
};

const ADMIN_FIGURES = 'These figures are for administrators: they cover every studio in the database. Sign in as an admin user to see them.';
const forbid = () => {
  throw { kind: 'forbidden', message: 'Forbidden' };
};

function renderPage(): void {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const wrap = (node: ReactNode) => (
    <QueryClientProvider client={client}>
      <ToastProvider>{node}</ToastProvider>
    </QueryClientProvider>
  );
  render(wrap(<SettingsPage />));
}

function signIn(isAdmin: boolean) {
  useAuthStore.setState({
    isAuthenticated: true,
    loading: false,
    user: { userId: 'u'.repeat(24), username: 'kestrane', displayName: '', isAdmin },
  });
}

let limits = { upload: 10, face: 4 };
let paused = { upload: false, face: false };
function backend(extra: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
  return installBackend({
    queue_status: () => ({
      upload: counts({ pending: 3, deadlettered: 2, failed: 1 }),
      face: counts(),
      upload_paused: paused.upload,
      face_paused: paused.face,
      upload_concurrency: limits.upload,
      face_concurrency: limits.face,
    }),
    set_concurrency: (a) => {
      limits = { ...limits, [a.kind as string]: a.n as number };
      return null;
    },
    pause_queue: (a) => {
      paused = { ...paused, [a.kind as string]: true };
      return null;
    },
    get_r2_usage_detailed: () => REPORT,
    get_mongo_stats: () => ({ events: 5, events_for_user: 2, photos: 9, faces: 1, users: 3, data_size_bytes: 1536, storage_size_bytes: 4096, index_size_bytes: 0 }),
    get_qdrant_stats: () => {
      throw { kind: 'unknown', message: 'Unknown error: python server not running' };
    },
    'plugin:app|version': () => '3.3.1',
    ...extra,
  });
}

beforeEach(() => {
  limits = { upload: 10, face: 4 };
  paused = { upload: false, face: false };
  resetUpdater();
  useQueueStore.setState({ uploadConcurrency: 10, faceConcurrency: 4 });
});
afterEach(cleanup);

const tab = (name: string) => fireEvent.click(screen.getByRole('tab', { name: new RegExp(name) }));

describe('settings page', () => {
  it('shows the usage report figures', async () => {
    backend();
    renderPage();
    expect(await screen.findByText('1.00 GB')).toBeTruthy();
    expect(screen.getByText('12,34,567')).toBeTruthy();
    expect(screen.queryByText('Face storage')).toBeNull();
    expect(screen.getByText('Free')).toBeTruthy();
    expect(screen.getByText('0 of 1,000 included ops left this month')).toBeTruthy();
    expect(screen.getByTestId('invoice-total').textContent).toBe('₹1,23,457');
    expect(screen.getByText('₹1234 + ₹223 GST')).toBeTruthy();
    // The page's one date format, in the locale the suite runs in.
    expect(screen.getByText(`${formatDay('2026-12-01')} – ${formatDay('2026-12-31')}`)).toBeTruthy();
    expect(screen.queryByText('Fixed monthly charges')).toBeNull();
  });

  it('offers a retry when the usage cannot be loaded', async () => {
    let fail = true;
    backend({
      get_r2_usage_detailed: () => {
        if (fail) throw { kind: 'database', message: 'down' };
        return REPORT;
      },
    });
    renderPage();
    expect(await screen.findByText("Couldn't load usage")).toBeTruthy();
    fail = false;
    fireEvent.click(screen.getByText('Retry'));
    expect(await screen.findByText('1.00 GB')).toBeTruthy();
  });

  it('shows the user name in both account fields without a display name', async () => {
    backend();
    signIn(false);
    renderPage();
    tab('Account');
    expect((screen.getByLabelText('Display name') as HTMLInputElement).value).toBe('kestrane');
    expect((screen.getByLabelText('Username') as HTMLInputElement).value).toBe('kestrane');
    expect(screen.getByText('Studio')).toBeTruthy();
  });

  it('applies the queue limit on leaving the field: clamped, sent once, nothing for the limit in force', async () => {
    const b = backend();
    renderPage();
    tab('Processing Queue');
    const field = (await screen.findByLabelText('Upload queue concurrency')) as HTMLInputElement;
    expect(screen.getByText('2 dead-lettered')).toBeTruthy();
    expect(within(screen.getByTestId('queue-card-upload')).getByText('Running')).toBeTruthy();

    fireEvent.change(field, { target: { value: '40' } });
    fireEvent.blur(field);
    await screen.findByText('Upload queue: 20');
    expect(b.calls.filter((c) => c.cmd === 'set_concurrency').map((c) => c.args)).toEqual([{ kind: 'upload', n: 20 }]);

    fireEvent.change(field, { target: { value: '' } });
    fireEvent.blur(field);
    await waitFor(() => expect(field.value).toBe('20'));
    fireEvent.change(field, { target: { value: '20' } });
    fireEvent.blur(field);
    expect(b.calls.filter((c) => c.cmd === 'set_concurrency')).toHaveLength(1);

    fireEvent.click(screen.getAllByText('Pause')[0]);
    expect(await screen.findByText('Upload queue paused')).toBeTruthy();
    await waitFor(() => expect(within(screen.getByTestId('queue-card-upload')).getByText('Paused')).toBeTruthy());
  });

  it('keeps a limit typed as soon as its field is on the page', async () => {
    const b = backend();
    renderPage();
    tab('Processing Queue');
    // Typed in the same task that drew the field, before anything the page scheduled after it.
    await waitFor(() => {
      const field = screen.getByLabelText('Upload queue concurrency');
      fireEvent.change(field, { target: { value: '7' } });
      fireEvent.blur(field);
    });
    await screen.findByText('Upload queue: 7');
    expect(b.calls.filter((c) => c.cmd === 'set_concurrency').map((c) => c.args)).toEqual([{ kind: 'upload', n: 7 }]);
  });

  it('leaves a limit above the page range alone when its field is only entered and left', async () => {
    limits = { upload: 10, face: 30 };
    const b = backend();
    renderPage();
    tab('Processing Queue');
    const field = (await screen.findByLabelText('Face processing queue concurrency')) as HTMLInputElement;
    await waitFor(() => expect(field.value).toBe('30'));
    fireEvent.focus(field);
    fireEvent.blur(field);
    expect(field.value).toBe('30');
    expect(b.calls.filter((c) => c.cmd === 'set_concurrency')).toEqual([]);
  });

  it('runs a wipe after its confirmation as an administrator', async () => {
    const b = backend({ clear_mongodb_data: () => 'Deleted 1 event and 2 photo docs', clear_all_r2_data: () => '' });
    signIn(true);
    renderPage();
    tab('Config');
    expect(await screen.findByText('Veldana · v3.3.1')).toBeTruthy();
    await waitFor(() => expect(screen.getByText('offline')).toBeTruthy());
    expect(screen.getByText('1.50 KB')).toBeTruthy();

    fireEvent.click(screen.getByText('Clear MongoDB'));
    expect(screen.getByText('Wipe every event from MongoDB?')).toBeTruthy();
    expect(b.names()).not.toContain('clear_mongodb_data');
    fireEvent.click(within(screen.getByRole('dialog')).getByText('Clear MongoDB'));
    expect(await screen.findByText('Deleted 1 event and 2 photo docs')).toBeTruthy();
    await waitFor(() => expect(screen.queryByText('Wipe every event from MongoDB?')).toBeNull());

    fireEvent.click(screen.getByText('Clear R2'));
    fireEvent.click(within(screen.getByRole('dialog')).getByText('Clear R2'));
    expect(await screen.findByText('Cleared')).toBeTruthy();

    fireEvent.click(screen.getByText('Reset all data'));
    expect(screen.getByText(/every face embedding from Qdrant if the Python server is reachable; every queued upload and face job is cancelled\./)).toBeTruthy();
    fireEvent.click(screen.getByText('Cancel'));
    await waitFor(() => expect(screen.queryByText('Reset everything?')).toBeNull());
    expect(b.names()).not.toContain('reset_all_data');
  });

  it('lets a studio without administrator rights start no wipe', async () => {
    const b = backend();
    signIn(false);
    renderPage();
    tab('Config');
    expect(await screen.findByText('Sign in as an admin user to enable these actions.')).toBeTruthy();
    for (const label of ['Clear R2', 'Clear MongoDB', 'Clear Qdrant', 'Reset all data']) {
      const button = screen.getByText(label).closest('button') as HTMLButtonElement;
      expect(button.disabled).toBe(true);
      fireEvent.click(button);
    }
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(b.names().filter((n) => n.startsWith('clear_') || n === 'reset_all_data')).toEqual([]);
  });

  // The stats commands answer Forbidden to anyone but an administrator, also to one demoted since sign-in.
  it.each([
    ['a studio user', false, {}],
    ['an administrator refused by the back end', true, { get_mongo_stats: forbid, get_qdrant_stats: forbid }],
  ] as const)('tells %s that the backend figures are for administrators, with no zeros', async (_who, admin, answers) => {
    const b = backend(answers);
    signIn(admin);
    renderPage();
    tab('Config');
    expect(await screen.findByText(ADMIN_FIGURES)).toBeTruthy();
    expect(screen.queryByText('MongoDB events')).toBeNull();
    expect(screen.queryByText('0 B')).toBeNull();
    if (!admin) expect(b.names().filter((n) => n.endsWith('_stats'))).toEqual([]);
  });

  it('saves only the performance slider that changed', async () => {
    const b = backend();
    renderPage();
    tab('Config');
    const save = (await screen.findByText('Save settings')).closest('button') as HTMLButtonElement;
    expect(save.disabled).toBe(true);
    fireEvent.change(screen.getByLabelText('Face processing concurrency'), { target: { value: '18' } });
    expect(screen.getByText('18 concurrent')).toBeTruthy();
    fireEvent.click(save);
    expect(await screen.findByText('Upload 10 · Face 18')).toBeTruthy();
    expect(b.calls.filter((c) => c.cmd === 'set_concurrency').map((c) => c.args)).toEqual([{ kind: 'face', n: 18 }]);
  });
});
