import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { queryClient } from '../src/bridge/queryClient';
import { useAuthStore } from '../src/stores/auth';
import { installBackend } from './fakeBackend';

const USER = { user_id: 'a1'.repeat(12), username: 'kestrane', display_name: 'Kestrane', is_admin: true };
const AUTH_USER = { userId: USER.user_id, username: 'kestrane', displayName: 'Kestrane', isAdmin: true };

beforeEach(() => {
  useAuthStore.setState({ isAuthenticated: false, user: null, loading: true, error: null });
});
afterEach(() => {
  vi.useRealTimers();
});

describe('sign-in and sign-out', () => {
  it('signs in, saves the session, and clears everything on sign-out', async () => {
    const b = installBackend({
      login: ({ username, password }) => {
        if (username === 'kestrane' && password === ' secret ') return USER;
        throw { kind: 'unauthorized', message: 'Unauthorized' };
      },
      persist_session_user_id: () => null,
      logout: () => null,
      clear_persisted_session: () => null,
    });
    await expect(useAuthStore.getState().login('kestrane', 'secret')).resolves.toBe(false);
    expect(useAuthStore.getState()).toMatchObject({ loading: false, error: 'Invalid username or password' });

    await expect(useAuthStore.getState().login('kestrane', ' secret ')).resolves.toBe(true);
    expect(useAuthStore.getState()).toMatchObject({ isAuthenticated: true, user: AUTH_USER, error: null });
    expect(b.calls.find((c) => c.cmd === 'persist_session_user_id')?.args).toEqual({ userId: USER.user_id });

    queryClient.setQueryData(['events'], [{ id: 'x' }]);
    await useAuthStore.getState().logout();
    expect(queryClient.getQueryData(['events'])).toBeUndefined();
    expect(useAuthStore.getState()).toMatchObject({ isAuthenticated: false, user: null, loading: false });
    expect(b.names().slice(-2)).toEqual(['logout', 'clear_persisted_session']);
  });

  it('stays signed in when saving the session fails, and signs out when the back end is gone', async () => {
    installBackend({
      login: () => USER,
      persist_session_user_id: () => {
        throw { kind: 'io', message: 'IO error: read-only' };
      },
    });
    await expect(useAuthStore.getState().login('kestrane', 'pw')).resolves.toBe(true);
    installBackend({});
    await useAuthStore.getState().logout();
    expect(useAuthStore.getState().isAuthenticated).toBe(false);
  });
});

describe('start-up check', () => {
  it('takes a live session without reviving', async () => {
    const b = installBackend({ get_session: () => USER });
    await useAuthStore.getState().checkSession();
    expect(useAuthStore.getState()).toMatchObject({ isAuthenticated: true, user: AUTH_USER, loading: false });
    expect(b.names()).toEqual(['get_session']);
  });

  it('asks once when nothing is saved, and not at all when get_session fails', async () => {
    let b = installBackend({ get_session: () => null, restore_persisted_session: () => null });
    await useAuthStore.getState().checkSession();
    expect(b.names()).toEqual(['get_session', 'restore_persisted_session']);
    expect(useAuthStore.getState()).toMatchObject({ isAuthenticated: false, loading: false, error: null });

    b = installBackend({ get_session: () => { throw 'down'; }, restore_persisted_session: () => USER });
    await useAuthStore.getState().checkSession();
    expect(b.names()).toEqual(['get_session']);
    expect(useAuthStore.getState().isAuthenticated).toBe(false);
  });

  it('retries a failing revive after 500 and 1500 ms', async () => {
    vi.useFakeTimers();
    let attempts = 0;
    installBackend({
      get_session: () => null,
      restore_persisted_session: () => {
        if (++attempts < 3) throw { kind: 'database', message: 'Database error: busy' };
        return USER;
      },
    });
    const done = useAuthStore.getState().checkSession();
    await vi.advanceTimersByTimeAsync(499);
    expect(attempts).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(attempts).toBe(2);
    await vi.advanceTimersByTimeAsync(1500);
    await done;
    expect(attempts).toBe(3);
    expect(useAuthStore.getState()).toMatchObject({ isAuthenticated: true, user: AUTH_USER });
  });

  it('gives up after four attempts and 6 s, with one console line', async () => {
    vi.useFakeTimers();
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    let attempts = 0;
    installBackend({
      get_session: () => null,
      restore_persisted_session: () => {
        attempts++;
        throw { kind: 'database', message: 'Database error: busy' };
      },
    });
    const done = useAuthStore.getState().checkSession();
    await vi.advanceTimersByTimeAsync(5999);
    expect(attempts).toBe(3);
    await vi.advanceTimersByTimeAsync(1);
    await done;
    expect(attempts).toBe(4);
    expect(log).toHaveBeenCalledTimes(1);
    expect(log.mock.calls[0][0]).toBe('[auth] session restore failed after retries');
    expect(useAuthStore.getState()).toMatchObject({ isAuthenticated: false, loading: false });
  });

  it('stops at once for a deactivated account', async () => {
    let attempts = 0;
    installBackend({
      get_session: () => null,
      restore_persisted_session: () => {
        attempts++;
        throw { kind: 'forbidden', message: 'Forbidden' };
      },
    });
    await useAuthStore.getState().checkSession();
    expect(attempts).toBe(1);
    expect(useAuthStore.getState()).toMatchObject({ isAuthenticated: false, error: null });
  });
});
