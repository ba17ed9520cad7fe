// The page's small states: no count before it is known, an empty install, the Faces tab's queue line
// after a deletion, Enter in the View All password, the shortcut hint and the restarted banner.
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { QueryClientProvider } from '@tanstack/react-query';
import type { ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ToastProvider } from '../src/app/Toast';
import { isApplePlatform, shortcutHint } from '../src/app/shortcut';
import type { QueueJob } from '../src/bridge/frameBatcher';
import type { EventResponse } from '../src/bridge/queries';
import { queryClient } from '../src/bridge/queryClient';
import { EventsPage } from '../src/screens/events/EventsPage';
import { ShareTab } from '../src/screens/events/detail/ShareTab';
import { FaceJobsCard } from '../src/screens/events/detail/faces/FaceJobsCard';
import { adoptPastedToken, useBridgeStatus } from '../src/stores/bridgeStatus';
import { emptyNotices, useQueueStore } from '../src/stores/queue';
import { installBackend } from './fakeBackend';

const E = 'e'.repeat(24);
const wrap = (node: ReactNode) =>
  render(
    <QueryClientProvider client={queryClient}>
      <ToastProvider>{node}</ToastProvider>
    </QueryClientProvider>,
  );

const EVENT = { id: E, name: 'Pier', date: '2026-01-01T00:00:00Z', is_published: false } as EventResponse;

beforeEach(() => {
  queryClient.clear();
  useQueueStore.setState({ jobs: new Map(), uploadPaused: false, facePaused: false, notices: emptyNotices() });
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {}); // jsdom draws no QR code
});
afterEach(cleanup);

describe('events list', () => {
  const page = (over: Partial<Parameters<typeof EventsPage>[0]>) => (
    <EventsPage events={[]} loading={false} onRefresh={() => {}} onCreate={() => {}} onOpen={() => {}} {...over} />
  );
  const counts = () => screen.getAllByTestId('filter-count').map((c) => c.textContent);

  it.each([
    ['loading', { loading: true }, ['…', '…', '…', '…']],
    ['failed with nothing read', { loadError: 'Database error: busy' }, ['…', '…', '…', '…']],
    ['an empty install', {}, ['0', '0', '0', '0']],
    ['one draft', { events: [EVENT] }, ['1', '0', '1', '0']],
  ])('counts %s as %j', (_name, over, want) => {
    installBackend({});
    wrap(page(over));
    expect(counts()).toEqual(want);
  });

  it('says a new install has no events yet, and a filter that hides every event that it does', () => {
    installBackend({});
    wrap(page({}));
    expect(screen.getByText('No events yet')).toBeTruthy();
    expect(screen.queryByText('No events match your filters')).toBeNull();
    cleanup();
    wrap(page({ events: [EVENT] }));
    fireEvent.click(screen.getByRole('tab', { name: /Live/ }));
    expect(screen.getByText('No events match your filters')).toBeTruthy();
  });
});

describe("the Faces tab's queue line", () => {
  it('counts only the photos still in the event', async () => {
    const photo = (id: string) => ({ id, event_id: E, file_name: `${id}.jpg` });
    installBackend({ get_photos: () => [photo('p1'), photo('p2')] });
    const face = (id: string, photoId: string): QueueJob => ({
      job_id: id,
      kind: 'face',
      event_id: E,
      photo_id: photoId,
      batch_id: null,
      status: 'completed',
      attempts: 1,
    });
    useQueueStore.setState({ jobs: new Map([['f1', face('f1', 'p1')], ['f2', face('f2', 'p2')], ['f3', face('f3', 'gone')]]) });
    wrap(<FaceJobsCard eventId={E} />);
    await screen.findByText(/^2 photos ·/);
    expect(screen.getByText('p1.jpg')).toBeTruthy();
  });
});

describe('View All password', () => {
  it('saves on Enter as the Save button does, and not when nothing changed', async () => {
    const b = installBackend({
      get_studio_settings: () => ({ studio_name: 'Kestrane' }),
      set_view_all_password: ({ password }) => ({ ...EVENT, is_published: true, view_all_password: password }),
    });
    const live = { ...EVENT, is_published: true, share_token: 's'.repeat(22), view_all_token: 'v'.repeat(22) };
    wrap(<ShareTab event={live} onChange={() => {}} />);
    const field = screen.getByPlaceholderText('e.g. priya-arjun-2025');
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(b.names()).not.toContain('set_view_all_password');
    fireEvent.change(field, { target: { value: ' tide-2026 ' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    await waitFor(() => expect(b.calls.find((c) => c.cmd === 'set_view_all_password')?.args).toEqual({ eventId: E, password: 'tide-2026' }));
  });
});

describe('shortcut hint', () => {
  it.each([
    [{ platform: 'MacIntel' }, true, '⌘K'],
    [{ userAgentData: { platform: 'macOS' } }, true, '⌘K'],
    [{ platform: 'Linux x86_64' }, false, 'Ctrl K'],
    [{ platform: 'Win32' }, false, 'Ctrl K'],
    [{ userAgent: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15' }, false, 'Ctrl K'],
  ])('%j', (nav, apple, hint) => {
    expect(isApplePlatform(nav)).toBe(apple);
    expect(shortcutHint('K', nav)).toBe(hint);
  });
});

describe('restarted banner', () => {
  afterEach(() => {
    act(() => useBridgeStatus.setState({ restarted: false }));
    window.history.replaceState(null, '', '/');
  });

  it('loads the page again when the new start’s address is pasted into the tab', () => {
    const reload = vi.fn();
    window.history.replaceState(null, '', '/#token=new-start');
    expect(adoptPastedToken(reload)).toBe(false); // the page still reaches its start
    act(() => useBridgeStatus.setState({ restarted: true }));
    window.history.replaceState(null, '', '/');
    expect(adoptPastedToken(reload)).toBe(false); // no new address yet
    window.history.replaceState(null, '', '/#token=new-start');
    expect(adoptPastedToken(reload)).toBe(true);
    expect(reload).toHaveBeenCalledTimes(1);
    expect(window.sessionStorage.getItem('veldana-bridge-token')).toBe('new-start');
    expect(window.location.hash).toBe('');
  });
});
