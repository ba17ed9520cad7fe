import { useEffect, useRef, useState, type ReactNode } from 'react';
import { useAuthStore } from '../stores/auth';
import { LoginScreen } from './LoginScreen';

export function SessionGate({ children }: { children?: ReactNode }) {
  const isAuthenticated = useAuthStore((s) => s.isAuthenticated);
  const checkSession = useAuthStore((s) => s.checkSession);
  // The checking view belongs to the start-up check alone; a later sign-in keeps the login screen.
  const [checked, setChecked] = useState(false);
  const started = useRef(false);

  useEffect(() => {
    if (started.current) return;
    started.current = true;
    void checkSession().finally(() => setChecked(true));
  }, [checkSession]);

  if (!checked) return <CheckingView />;
  return isAuthenticated ? <>{children}</> : <LoginScreen />;
}

function CheckingView() {
  return (
    <div
      style={{
        minHeight: '100vh',
        background: 'var(--bg)',
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'center',
        gap: 12,
      }}
    >
      <span
        style={{
          width: 14,
          height: 14,
          borderRadius: '50%',
          border: '2px solid var(--line-3)',
          borderTopColor: 'var(--white)',
          animation: 'spin 0.8s linear infinite',
        }}
      />
      <span style={{ fontSize: 13, color: 'var(--fg-3)' }}>Checking session…</span>
    </div>
  );
}
