import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useAuthStore } from '../stores/auth';
import { DismissButton, Icon } from '../ui';

export type ToastKind = 'success' | 'info' | 'warning' | 'error';
export type Toast = { id: number; kind: ToastKind; title: string; description?: string; duration: number };
type ShowArgs = { kind: ToastKind; title: string; description?: string; duration?: number };

export type ToastApi = {
  show: (t: ShowArgs) => number;
  success: (title: string, description?: string) => number;
  error: (title: string, description?: string) => number;
  warning: (title: string, description?: string) => number;
  info: (title: string, description?: string) => number;
  dismiss: (id: number) => void;
};

const KINDS: Record<ToastKind, { color: string; border: string; tint: string; icon: string; duration: number }> = {
  success: { color: 'var(--green-fg)', border: 'rgba(34,197,94,0.3)', tint: 'rgba(34,197,94,0.08)', icon: 'check', duration: 3500 },
  info: { color: 'var(--blue-fg)', border: 'rgba(59,130,246,0.3)', tint: 'rgba(59,130,246,0.08)', icon: 'info', duration: 3500 },
  warning: { color: 'var(--amber-fg)', border: 'rgba(245,158,11,0.3)', tint: 'rgba(245,158,11,0.08)', icon: 'alert', duration: 5000 },
  error: { color: 'var(--red-fg)', border: 'rgba(239,68,68,0.3)', tint: 'rgba(239,68,68,0.08)', icon: 'alert', duration: 6500 },
};

const ToastContext = createContext<ToastApi | null>(null);

const noop: ToastApi = {
  show: () => 0,
  success: () => 0,
  error: () => 0,
  warning: () => 0,
  info: () => 0,
  dismiss: () => {},
};

export function useToast(): ToastApi {
  const api = useContext(ToastContext);
  if (!api) {
    console.warn('useToast called outside <ToastProvider>; returning no-op.');
    return noop;
  }
  return api;
}

export function ToastProvider({ children }: { children?: ReactNode }) {
  const [toasts, setToasts] = useState<Toast[]>([]);
  const nextId = useRef(1);

  const dismiss = useCallback((id: number) => setToasts((list) => list.filter((t) => t.id !== id)), []);

  // A toast may name the signed-in user's events and files: none outlives their session.
  const user = useAuthStore((s) => s.user);
  const userId = user?.userId ?? null;
  const shownFor = useRef(userId);
  useEffect(() => {
    if (shownFor.current !== null && shownFor.current !== userId) setToasts([]);
    shownFor.current = userId;
  }, [userId]);

  const show = useCallback(
    ({ kind, title, description, duration }: ShowArgs) => {
      const id = nextId.current++;
      setToasts((list) => [...list, { id, kind, title, description, duration: duration ?? KINDS[kind].duration }]);
      return id;
    },
    [],
  );

  const api = useMemo<ToastApi>(() => {
    // Bound to the session of this render (each sign-in is a new user record): an action started
    // in it that settles after its user signed out, or another signed in, raises nothing.
    const shown = (t: ShowArgs) => (useAuthStore.getState().user === user ? show(t) : 0);
    return {
      show: shown,
      dismiss,
      success: (title, description) => shown({ kind: 'success', title, description }),
      error: (title, description) => shown({ kind: 'error', title, description }),
      warning: (title, description) => shown({ kind: 'warning', title, description }),
      info: (title, description) => shown({ kind: 'info', title, description }),
    };
  }, [show, dismiss, user]);

  return (
    <ToastContext.Provider value={api}>
      {children}
      <div
        style={{
          position: 'fixed',
          right: 16,
          bottom: 16,
          display: 'flex',
          flexDirection: 'column',
          gap: 8,
          maxWidth: 360,
          zIndex: 1000,
          pointerEvents: 'none',
        }}
      >
        {toasts.map((t) => (
          <ToastView key={t.id} toast={t} onDismiss={dismiss} />
        ))}
      </div>
    </ToastContext.Provider>
  );
}

function ToastView({ toast, onDismiss }: { toast: Toast; onDismiss: (id: number) => void }) {
  const k = KINDS[toast.kind];
  const [shown, setShown] = useState(false);
  useEffect(() => {
    const raf = requestAnimationFrame(() => setShown(true));
    return () => cancelAnimationFrame(raf);
  }, []);
  // Its time runs from when it is on screen: a page busy past it would otherwise never show it.
  // The timer goes with the toast, and with the provider.
  useEffect(() => {
    if (toast.duration <= 0) return;
    const timer = setTimeout(() => onDismiss(toast.id), toast.duration);
    return () => clearTimeout(timer);
  }, [toast.id, toast.duration, onDismiss]);
  return (
    <div
      // A failure interrupts a screen reader; the other kinds wait for it.
      role={toast.kind === 'error' ? 'alert' : 'status'}
      data-kind={toast.kind}
      style={{
        pointerEvents: 'auto',
        minWidth: 280,
        display: 'flex',
        alignItems: 'flex-start',
        gap: 10,
        background: 'var(--bg-1)',
        border: `1px solid ${k.border}`,
        borderLeft: `3px solid ${k.color}`,
        borderRadius: 'var(--r-lg)',
        padding: '10px 12px',
        boxShadow: '0 12px 40px rgba(0,0,0,0.5)',
        transform: shown ? 'none' : 'translateX(20px)',
        opacity: shown ? 1 : 0,
        transition: 'transform 180ms ease, opacity 180ms ease',
      }}
    >
      <div
        style={{
          width: 24,
          height: 24,
          borderRadius: 6,
          background: k.tint,
          color: k.color,
          display: 'flex',
          alignItems: 'center',
          justifyContent: 'center',
          flexShrink: 0,
        }}
      >
        <Icon name={k.icon} size={13} />
      </div>
      <div style={{ flex: 1, minWidth: 0 }}>
        <div style={{ fontSize: 13, fontWeight: 500, color: 'var(--fg)' }}>{toast.title}</div>
        {toast.description && (
          <div style={{ fontSize: 12, color: 'var(--fg-2)', overflowWrap: 'anywhere' }}>{toast.description}</div>
        )}
      </div>
      <DismissButton onClick={() => onDismiss(toast.id)} size={14} style={{ color: 'var(--fg-3)', padding: 0 }} />
    </div>
  );
}
