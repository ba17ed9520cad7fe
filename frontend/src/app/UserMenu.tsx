import { useEffect, useRef, useState } from 'react';
import { useAuthStore } from '../stores/auth';
import { Badge, Icon } from '../ui';

export function UserMenu({ initials }: { initials: string }) {
  const user = useAuthStore((s) => s.user);
  const logout = useAuthStore((s) => s.logout);
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [open]);

  const display = user?.displayName?.trim() || user?.username || '';
  const shownName = display || 'Signed in';

  return (
    <div ref={ref} style={{ position: 'relative' }}>
      <button
        type="button"
        title={shownName}
        aria-label="User menu"
        onClick={() => setOpen(!open)}
        style={{ display: 'flex', alignItems: 'center', gap: 8, background: 'none', border: 'none', padding: 0, color: 'var(--fg-2)' }}
      >
        <span
          style={{
            width: 26,
            height: 26,
            borderRadius: 6,
            background: 'var(--bg-3)',
            border: '1px solid var(--line-2)',
            fontSize: 10,
            fontFamily: 'var(--mono)',
            fontWeight: 600,
            color: 'var(--fg-2)',
            display: 'flex',
            alignItems: 'center',
            justifyContent: 'center',
          }}
        >
          {initials}
        </span>
        {user?.isAdmin && <Badge kind="amber">Admin</Badge>}
        <Icon name="chevronDown" size={14} />
      </button>
      {open && (
        <div
          role="menu"
          style={{
            position: 'absolute',
            top: 'calc(100% + 8px)',
            right: 0,
            minWidth: 200,
            zIndex: 50,
            background: 'var(--bg-1)',
            border: '1px solid var(--line-2)',
            borderRadius: 12,
            boxShadow: '0 20px 60px rgba(0,0,0,0.5)',
            padding: 6,
            animation: 'fadeIn 150ms ease',
          }}
        >
          <div style={{ padding: '8px 10px' }}>
            <div style={{ fontSize: 13, fontWeight: 500 }}>{shownName}</div>
            {user?.username && user.username !== shownName && (
              <div style={{ fontSize: 11, fontFamily: 'var(--mono)', color: 'var(--fg-3)' }}>{user.username}</div>
            )}
          </div>
          <div style={{ height: 1, background: 'var(--line)', margin: '4px 0' }} />
          <button
            type="button"
            role="menuitem"
            onClick={() => {
              setOpen(false);
              void logout();
            }}
            style={{
              width: '100%',
              display: 'flex',
              alignItems: 'center',
              gap: 8,
              padding: '8px 10px',
              background: 'none',
              border: 'none',
              borderRadius: 8,
              fontSize: 13,
              color: 'var(--fg)',
              textAlign: 'left',
            }}
          >
            <Icon name="logout" size={14} />
            Logout
          </button>
        </div>
      )}
    </div>
  );
}
