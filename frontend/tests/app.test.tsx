import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from '../src/app/App';
import { filterEvents } from '../src/app/AppShell';
import { initialsOf } from '../src/app/initials';
import { loginName } from '../src/app/LoginScreen';
import { RestartNotice } from '../src/app/RestartNotice';
import { ToastProvider, useToast, type ToastApi } from '../src/app/Toast';
import { queryClient } from '../src/bridge/queryClient';
import type { EventResponse } from '../src/bridge/queries';
import { DATA_OWNER_KEY } from '../src/app/userData';
import { useAppSettings } from '../src/stores/appSettings';
import { useAuthStore } from '../src/stores/auth';
import { useQueueStore } from '../src/stores/queue';
import { useBridgeStatus } from '../src/stores/bridgeStatus';
import { installBackend } from './fakeBackend';

const USER = { user_id: 'b'.repeat(24), username: 'kestrane', display_name: 'Kestrane', is_admin: true };
const OTHER = { user_id: 'd'.repeat(24), username: 'norvel', display_name: 'Norvel', is_admin: false };
const EVENT = { id: 'c'.repeat(24), name: 'Wedding Day', date: '2025-03-05T00:00:00Z', is_published: true };

function backend(session: typeof USER | null = null, extra: Parameters<typeof installBackend>[0] = {}) {
  let current = session;
  return installBackend({
    get_session: () => current,
    restore_persisted_session: () => null,
    login: ({ username, password }) => {
      const user = [USER, OTHER].find((u) => u.username === username);
      if (!user || password !== 'pw') throw { kind: 'unauthorized', message: 'Unauthorized' };
      current = user;
      return user;
    },
    persist_session_user_id: () => null,
    logout: () => {
      current = null;
      return null;
    },
    clear_persisted_session: () => null,
    get_all_events: () => (current === OTHER ? [] : [EVENT]),
    get_event: ({ eventId }) => {
      if (current !== USER || eventId !== EVENT.id) throw { kind: 'not_found', message: `Not found: event ${eventId}` };
      return EVENT;
    },
    get_event_stats: () => ({ photo_count: 0, face_count: 0, processed_faces: 0 }),
    get_studio_settings: () => ({
      studio_name: current === OTHER ? 'Norvel Studio' : 'Kestrane Studio',
      studio_logo_url: null,
      primary_color: null,
    }),
    queue_status: () => ({ upload_paused: false, face_paused: false, upload_concurrency: 10, face_concurrency: 4 }),
    ...extra,
  });
}

beforeEach(() => {
  localStorage.clear();
  queryClient.clear();
  useQueueStore.getState().reset();
  useAuthStore.setState({ isAuthenticated: false, user: null, loading: true, error: null });
  vi.spyOn(console, 'log').mockImplementation(() => {});
});
afterEach(cleanup);

const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;

describe('session gate and login', () => {
  it('checks, signs in with the local part of an e-mail, shows the shell, and signs out to empty fields', async () => {
    const b = backend();
    render(<App />);
    expect(screen.getByText('Checking session…')).toBeTruthy();
    await screen.findByText('Sign in to your studio');
    const submit = screen.getByRole('button', { name: /Sign in/ }) as HTMLButtonElement;

    fireEvent.change(field('Email or username'), { target: { value: '  kestrane@studio.com ' } });
    fireEvent.change(field('Password'), { target: { value: '   ' } });
    expect(submit.disabled).toBe(true);

    fireEvent.change(field('Password'), { target: { value: 'wrong' } });
    fireEvent.click(submit);
    await screen.findByText('Invalid username or password');
    expect(b.calls.find((c) => c.cmd === 'login')?.args).toEqual({ username: 'kestrane', password: 'wrong' });
    expect(field('Email or username').value).toBe('  kestrane@studio.com ');
    fireEvent.change(field('Password'), { target: { value: 'pw' } });
    expect(screen.queryByText('Invalid username or password')).toBeNull();

    fireEvent.submit(field('Password').closest('form')!);
    await screen.findByText('Kestrane Studio');
    expect(screen.queryByText('Checking session…')).toBeNull();
    expect(screen.getByText('KS')).toBeTruthy();
    expect(screen.getByText('Admin')).toBeTruthy();
    await screen.findByText('Wedding Day');

    fireEvent.click(screen.getByLabelText('User menu'));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Logout' }));
    await screen.findByText('Sign in to your studio');
    expect(field('Email or username').value).toBe('');
    expect(b.names()).toContain('clear_persisted_session');
  });

  it('goes straight to the shell for a live session', async () => {
    const b = backend(USER);
    render(<App />);
    await screen.findByText('Kestrane Studio');
    expect(b.names()).not.toContain('restore_persisted_session');
    expect(b.names()).not.toContain('login');
  });
});

describe('one user after another', () => {
  const signIn = async (name: string) => {
    await screen.findByText('Sign in to your studio');
    fireEvent.change(field('Email or username'), { target: { value: name } });
    fireEvent.change(field('Password'), { target: { value: 'pw' } });
    fireEvent.submit(field('Password').closest('form')!);
  };

  it('shows the second user nothing of the first: open event, tab, queue records, cache, preferences', async () => {
    backend();
    render(<App />);
    await signIn('kestrane');
    fireEvent.click(await screen.findByText('Wedding Day'));
    await screen.findByRole('heading', { name: 'Wedding Day' });
    fireEvent.click(screen.getByRole('tab', { name: 'Share' }));
    useQueueStore.setState({
      jobs: new Map([['j1', { job_id: 'j1', kind: 'upload', event_id: EVENT.id, batch_id: null, status: 'running', attempts: 1 }]]),
    });
    useAppSettings.getState().setUploadQuality(80);

    fireEvent.click(screen.getByLabelText('User menu'));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Logout' }));
    await signIn('norvel');
    await screen.findByText('Norvel Studio');
    await screen.findByText('No events yet');
    expect(screen.queryByText('Wedding Day')).toBeNull();
    expect(localStorage.getItem('currentEvent')).toBeNull();
    expect(localStorage.getItem('activeEventTab')).toBeNull();
    expect(useQueueStore.getState().jobs.size).toBe(0);
    expect(useAppSettings.getState().uploadQuality).toBe(25);
    expect(queryClient.getQueryData(['event', EVENT.id])).toBeUndefined();
  });

  it('drops what a page restart left of another user when the revived session is someone else', async () => {
    localStorage.setItem(DATA_OWNER_KEY, USER.user_id);
    localStorage.setItem('currentEvent', JSON.stringify({ id: EVENT.id, name: EVENT.name }));
    localStorage.setItem('activeEventTab', 'share');
    const b = backend(OTHER);
    render(<App />);
    await screen.findByText('Norvel Studio');
    await screen.findByRole('heading', { name: 'Events' });
    expect(b.names()).not.toContain('get_event');
    expect(localStorage.getItem('activeEventTab')).toBeNull();
    expect(localStorage.getItem(DATA_OWNER_KEY)).toBe(OTHER.user_id);
  });

  it('keeps the session for this run only when Remember me is unticked', async () => {
    const b = backend();
    render(<App />);
    await screen.findByText('Sign in to your studio');
    fireEvent.click(screen.getByLabelText('Remember me'));
    await signIn('kestrane');
    await screen.findByText('Kestrane Studio');
    expect(b.names()).not.toContain('persist_session_user_id');
    expect(b.names()).toContain('clear_persisted_session');
  });
});

describe('application shell', () => {
  it('keeps the open event across a restart and returns to the list from other pages', async () => {
    backend(USER);
    const first = render(<App />);
    fireEvent.click(await screen.findByText('Wedding Day'));
    await screen.findByRole('heading', { name: 'Wedding Day' });
    expect(JSON.parse(localStorage.getItem('currentEvent')!).id).toBe(EVENT.id);
    first.unmount();

    // A reload: nothing cached, the event read afresh by its stored id.
    useAuthStore.setState({ isAuthenticated: false, user: null, loading: true });
    queryClient.clear();
    EVENT.name = 'Wedding Day, renamed';
    try {
      render(<App />);
      await screen.findByRole('heading', { name: 'Wedding Day, renamed' });
    } finally {
      EVENT.name = 'Wedding Day';
    }
    fireEvent.click(within(screen.getByRole('navigation')).getByRole('button', { name: 'Activity' }));
    await screen.findByRole('heading', { name: 'Activity' });
    fireEvent.click(within(screen.getByRole('navigation')).getByRole('button', { name: 'Events' }));
    await screen.findByRole('heading', { name: 'Events' });
    expect(localStorage.getItem('currentEvent')).toBeNull();
  });

  it('focuses and selects the search box on Ctrl+K or Command+K only', async () => {
    backend(USER);
    render(<App />);
    const search = (await screen.findByLabelText('Search')) as HTMLInputElement;
    fireEvent.change(search, { target: { value: 'wed' } });
    search.blur();
    fireEvent.keyDown(window, { key: 'k' });
    expect(document.activeElement).not.toBe(search);
    fireEvent.keyDown(window, { key: 'K', metaKey: true });
    expect(document.activeElement).toBe(search);
    expect([search.selectionStart, search.selectionEnd]).toEqual([0, 3]);
  });

  it('filters events by a lower-cased name match, blanks included', () => {
    const ev = (name: string) => ({ id: name, name, date: '2026-01-01T00:00:00Z', is_published: false }) as EventResponse;
    const list = [ev('xabcx'), ev('a b'), ev('ab')];
    expect(filterEvents(list, 'ABC').map((e) => e.name)).toEqual(['xabcx']);
    expect(filterEvents(list, '')).toHaveLength(3);
    expect(filterEvents(list, ' b').map((e) => e.name)).toEqual(['a b']);
  });

  it.each([
    ['My Studio', 'MS'],
    ['kestrane', 'K'],
    ['  north   shore studio ', 'NS'],
    ['', ''],
  ])('initialsOf(%j) = %j', (text, initials) => expect(initialsOf(text)).toBe(initials));

  it.each([
    ['kestrane@studio.com', 'kestrane'],
    ['  kestrane ', 'kestrane'],
    ['a@b@c', 'a'],
  ])('loginName(%j) = %j', (typed, sent) => expect(loginName(typed)).toBe(sent));
});

describe('event header counts', () => {
  // The back end's own event record counts its stored lists: after uploads it may say 59 photos and
  // 0 faces; the list and the statistics count the photos themselves.
  const RECORD = { ...EVENT, photos_count: 59, people_count: 0, faces_count: 0 };
  const LISTED = { ...EVENT, photos_count: 59, people_count: 0, faces_count: 76 };
  const counts = () => {
    const subtitle = screen.getByRole('heading', { name: 'Wedding Day' }).nextElementSibling!.firstElementChild!;
    return [...subtitle.children].map((c) => c.textContent).filter((t) => /photo|face/.test(t ?? ''));
  };

  it.each([
    ['after a reload', true],
    ['opened from the list', false],
  ])('wait for the statistics answer %s, never showing the record\'s figures', async (_, reload) => {
    let answer!: (s: { photo_count: number; face_count: number; processed_faces: number }) => void;
    const stats = new Promise((r) => (answer = r));
    backend(USER, {
      get_all_events: () => [LISTED],
      get_event: () => RECORD,
      get_event_stats: () => stats,
    });
    if (reload) {
      localStorage.setItem(DATA_OWNER_KEY, USER.user_id);
      localStorage.setItem('currentEvent', JSON.stringify({ id: EVENT.id, name: EVENT.name }));
    }
    render(<App />);
    if (!reload) fireEvent.click(await screen.findByText('Wedding Day'));
    await screen.findByRole('heading', { name: 'Wedding Day' });
    expect(counts()).toEqual(['… photos', '… faces']);
    await act(async () => answer({ photo_count: 58, face_count: 76, processed_faces: 58 }));
    await waitFor(() => expect(counts()).toEqual(['58 photos', '76 faces']));
  });
});

describe('toasts', () => {
  /** A provider alone, and its API as a component inside it last got it. */
  function renderToasts(): () => ToastApi {
    let api!: ToastApi;
    const Grab = () => {
      api = useToast();
      return null;
    };
    render(
      <ToastProvider>
        <Grab />
      </ToastProvider>,
    );
    return () => api;
  }
  const shown = () => [...document.querySelectorAll('[data-kind]')].map((t) => t.textContent);
  // Each sign-in makes a new user record, as the auth store does.
  const as = (u: typeof USER | null) =>
    act(() =>
      useAuthStore.setState({
        isAuthenticated: u !== null,
        user: u && { userId: u.user_id, username: u.username, displayName: u.display_name, isAdmin: u.is_admin },
      }),
    );

  it('stack in order, close after their time, and stay when the duration is 0', async () => {
    vi.useFakeTimers();
    const api = renderToasts()();
    let ids: number[] = [];
    act(() => {
      ids = [api.success('one'), api.error('two'), api.show({ kind: 'info', title: 'three', duration: 0 }), api.warning('four')];
    });
    expect(ids).toEqual([1, 2, 3, 4]);
    const shown = () => [...document.querySelectorAll('[data-kind]')].map((t) => `${t.getAttribute('role')}:${t.textContent}`);
    expect(shown()).toEqual(['status:one', 'alert:two', 'status:three', 'status:four']);
    act(() => vi.advanceTimersByTime(5000));
    expect(shown()).toEqual(['alert:two', 'status:three']);
    act(() => vi.advanceTimersByTime(1500));
    expect(shown()).toEqual(['status:three']);
    act(() => api.dismiss(3));
    act(() => api.dismiss(99));
    expect(shown()).toHaveLength(0);
    vi.useRealTimers();
  });

  it('count their time from when they are on screen, not from when they were raised', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const api = renderToasts()();
    // Raised outside a render pass, as an action settling does; the page stalls past the toast's
    // time before it draws it.
    api.success('Concurrency updated', 'Upload queue: 20');
    vi.advanceTimersByTime(4000);
    await act(async () => {});
    expect(shown()).toEqual(['Concurrency updatedUpload queue: 20']);
    act(() => vi.advanceTimersByTime(3499));
    expect(shown()).toHaveLength(1);
    act(() => vi.advanceTimersByTime(1));
    expect(shown()).toEqual([]);
    vi.useRealTimers();
  });

  it('go at sign-out and when another user takes over; one raised before a sign-in stays', () => {
    const api = renderToasts();
    act(() => void api().info('Session expired'));
    as(USER);
    expect(shown()).toEqual(['Session expired']);
    act(() => void api().error('Retry failed', `Not found: event ${EVENT.name}`));
    as(OTHER);
    expect(shown()).toEqual([]);
    act(() => void api().info('Retry queued', '1 file re-enqueued'));
    as(null);
    expect(shown()).toEqual([]);
  });

  it.each([
    ['the session goes on', [], ['Retry failedNot found']],
    ['its user signed out', [null], []],
    ['another user signed in', [OTHER], []],
    ['another user took over without a sign-out', [OTHER, USER], []],
    ['its user signed out and in again', [null, USER], []],
  ] as const)('raised by an action that settles after %s', async (_what, then, expected) => {
    as(USER);
    let settle!: () => void;
    const settles = new Promise<void>((r) => (settle = r));
    const Retry = () => {
      const toast = useToast();
      return <button onClick={() => void settles.then(() => toast.error('Retry failed', 'Not found'))}>Retry</button>;
    };
    render(
      <ToastProvider>
        <Retry />
      </ToastProvider>,
    );
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    for (const u of then) as(u);
    await act(async () => {
      settle();
      await settles;
    });
    expect(shown()).toEqual(expected);
  });

  it('outside a provider warns and does nothing', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    let id = -1;
    const Lone = () => {
      id = useToast().error('x');
      return null;
    };
    render(<Lone />);
    expect(id).toBe(0);
    expect(warn).toHaveBeenCalledWith('useToast called outside <ToastProvider>; returning no-op.');
  });
});

describe('error boundary', () => {
  it('shows its view for a failing screen and resets', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    backend(USER);
    // The cached answer is this user's own, so signing them in keeps it.
    localStorage.setItem(DATA_OWNER_KEY, USER.user_id);
    queryClient.setQueryData(['studio-settings'], { studio_name: { boom: true } });
    render(<App />);
    await waitFor(() => expect(screen.getByText('Something broke')).toBeTruthy());
    expect(console.error).toHaveBeenCalledWith('Error caught by ErrorBoundary:', expect.anything(), expect.anything());
  });
});

describe('restart notice', () => {
  it('says so once the program runs again with a new token', () => {
    render(<RestartNotice />);
    expect(screen.queryByRole('alert')).toBeNull();
    act(() => useBridgeStatus.setState({ restarted: true }));
    expect(screen.getByRole('alert').textContent).toContain('Veldana was restarted with a new access token.');
    act(() => useBridgeStatus.setState({ restarted: false }));
  });
});
