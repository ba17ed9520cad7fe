// Who is signed in, and the page's side of the back end's session commands.
import { create } from 'zustand';
import { commands, type Answer } from '../bridge/commands';
import { errorKind } from '../bridge/errors';
import { adoptUser, forgetUserData } from '../app/userData';

export type AuthUser = { userId: string; username: string; displayName: string; isAdmin: boolean };

type SessionUser = Answer<'login'>;

type AuthState = {
  isAuthenticated: boolean;
  user: AuthUser | null;
  loading: boolean;
  error: string | null;
  /** `remember` false keeps the session for this run only. */
  login: (username: string, password: string, remember?: boolean) => Promise<boolean>;
  logout: () => Promise<void>;
  checkSession: () => Promise<void>;
  clearError: () => void;
};

// Every way a user comes to be signed in goes through here, so another user's page state is
// dropped before anything of theirs is shown.
const toAuthUser = (u: SessionUser): AuthUser => {
  adoptUser(u.user_id, u.is_admin);
  return { userId: u.user_id, username: u.username, displayName: u.display_name, isAdmin: u.is_admin };
};

/** The text shown for a failed sign-in. */
export function loginErrorText(e: unknown): string {
  const fallback = 'Login failed';
  if (typeof e === 'object' && e !== null && 'kind' in e) {
    const { kind, message } = e as { kind: unknown; message?: unknown };
    if (kind === 'unauthorized') return 'Invalid username or password';
    if (kind === 'forbidden') return 'Account is deactivated';
    return typeof message === 'string' && message ? message : fallback;
  }
  if (e instanceof Error) return e.message || fallback;
  if (typeof e === 'string') return e;
  return fallback;
}

// Waits before the 2nd, 3rd and 4th attempt to revive the saved session.
export const RESTORE_WAITS_MS = [500, 1500, 4000];

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

export const useAuthStore = create<AuthState>()((set) => ({
  isAuthenticated: false,
  user: null,
  loading: true,
  error: null,

  async login(username, password, remember = true) {
    set({ loading: true, error: null });
    let user: SessionUser;
    try {
      user = await commands.login({ username, password });
    } catch (e) {
      set({ loading: false, error: loginErrorText(e) });
      return false;
    }
    try {
      // Unticked "Remember me" also drops a session an earlier sign-in saved.
      if (remember) await commands.persist_session_user_id({ userId: user.user_id });
      else await commands.clear_persisted_session();
    } catch {
      // Signed in for this run; the next start just finds nothing to revive.
    }
    set({ isAuthenticated: true, user: toAuthUser(user), loading: false, error: null });
    return true;
  },

  async logout() {
    await commands.logout().catch(() => {});
    await commands.clear_persisted_session().catch(() => {});
    set({ isAuthenticated: false, user: null, loading: false, error: null });
    forgetUserData();
  },

  async checkSession() {
    set({ loading: true });
    const signedOut = () => set({ isAuthenticated: false, user: null, loading: false });
    let session: SessionUser | null;
    try {
      session = await commands.get_session();
    } catch {
      signedOut();
      return;
    }
    if (session) {
      set({ isAuthenticated: true, user: toAuthUser(session), loading: false });
      return;
    }
    for (let attempt = 1; attempt <= RESTORE_WAITS_MS.length + 1; attempt++) {
      try {
        const restored = await commands.restore_persisted_session();
        if (restored) {
          set({ isAuthenticated: true, user: toAuthUser(restored), loading: false });
          return;
        }
        break;
      } catch (e) {
        const kind = errorKind(e);
        if (kind === 'unauthorized' || kind === 'forbidden') break;
        if (attempt > RESTORE_WAITS_MS.length) {
          console.error('[auth] session restore failed after retries', e);
          break;
        }
        await sleep(RESTORE_WAITS_MS[attempt - 1]);
      }
    }
    signedOut();
  },

  clearError() {
    set({ error: null });
  },
}));
