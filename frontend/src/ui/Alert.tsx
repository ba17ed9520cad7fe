// The inline message box: a failure where the operator acted, or a note on what a view cannot show.
import type { CSSProperties, ReactNode } from 'react';
import { Icon } from './Icon';

const TONES = {
  error: { role: 'alert', icon: 'alert', color: 'var(--red-fg-soft)', background: 'var(--red-bg)', border: 'rgba(239,68,68,0.25)' },
  note: { role: 'note', icon: 'lock', color: 'var(--amber-fg)', background: 'var(--amber-bg)', border: 'rgba(245,158,11,0.25)' },
} as const;

/** The small "x" that closes a message; the toasts use it too. */
export function DismissButton({ onClick, size = 12, style }: { onClick: () => void; size?: number; style?: CSSProperties }) {
  return (
    <button
      type="button"
      aria-label="Dismiss"
      title="Dismiss"
      onClick={onClick}
      style={{ background: 'none', border: 'none', color: 'inherit', padding: 2, display: 'flex', ...style }}
    >
      <Icon name="x" size={size} />
    </button>
  );
}

export function Alert({
  children,
  tone = 'error',
  icon,
  action,
  onDismiss,
  style,
}: {
  children: ReactNode;
  tone?: keyof typeof TONES;
  icon?: string;
  /** A button beside the text, such as a retry. */
  action?: ReactNode;
  onDismiss?: () => void;
  style?: CSSProperties;
}) {
  const t = TONES[tone];
  return (
    <div
      role={t.role}
      style={{
        display: 'flex',
        alignItems: 'center',
        gap: 8,
        padding: '8px 10px',
        borderRadius: 'var(--r)',
        fontSize: 12,
        color: t.color,
        background: t.background,
        border: `1px solid ${t.border}`,
        ...style,
      }}
    >
      <Icon name={icon ?? t.icon} size={13} />
      <span style={{ flex: 1, minWidth: 0, overflowWrap: 'anywhere' }}>{children}</span>
      {action}
      {onDismiss && <DismissButton onClick={onDismiss} />}
    </div>
  );
}
