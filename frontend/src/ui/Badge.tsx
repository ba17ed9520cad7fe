import type { ReactNode } from 'react';

export type BadgeKind = 'default' | 'live' | 'draft' | 'archived' | 'blue' | 'amber' | 'red';

const KINDS: Record<BadgeKind, { fg: string; bg: string; border: string }> = {
  default: { fg: 'var(--fg-2)', bg: 'var(--bg-3)', border: 'var(--line-2)' },
  live: { fg: 'var(--green-fg)', bg: 'var(--green-bg)', border: 'rgba(34,197,94,0.25)' },
  draft: { fg: 'var(--fg-2)', bg: 'var(--bg-3)', border: 'var(--line-2)' },
  archived: { fg: 'var(--fg-3)', bg: 'transparent', border: 'var(--line-2)' },
  blue: { fg: 'var(--blue-fg)', bg: 'var(--blue-bg)', border: 'rgba(59,130,246,0.25)' },
  amber: { fg: 'var(--amber-fg)', bg: 'var(--amber-bg)', border: 'rgba(245,158,11,0.25)' },
  red: { fg: 'var(--red-fg)', bg: 'var(--red-bg)', border: 'rgba(239,68,68,0.25)' },
};

export function Badge({ kind = 'default', children, dot }: { kind?: BadgeKind; children?: ReactNode; dot?: boolean }) {
  const k = KINDS[kind];
  return (
    <span
      style={{
        display: 'inline-flex',
        alignItems: 'center',
        gap: 5,
        height: 20,
        padding: '2px 7px',
        borderRadius: 999,
        fontSize: 11,
        fontWeight: 500,
        color: k.fg,
        background: k.bg,
        border: `1px solid ${k.border}`,
        whiteSpace: 'nowrap',
      }}
    >
      {dot && <span style={{ width: 5, height: 5, borderRadius: '50%', background: k.fg }} />}
      {children}
    </span>
  );
}
