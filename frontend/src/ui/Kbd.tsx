import type { ReactNode } from 'react';

export function Kbd({ children }: { children?: ReactNode }) {
  return (
    <kbd
      style={{
        fontFamily: 'var(--mono)',
        fontSize: 11,
        padding: '1px 5px',
        borderRadius: 4,
        minWidth: 18,
        display: 'inline-block',
        textAlign: 'center',
        background: 'var(--bg-3)',
        border: '1px solid var(--line-2)',
        color: 'var(--fg-2)',
      }}
    >
      {children}
    </kbd>
  );
}
