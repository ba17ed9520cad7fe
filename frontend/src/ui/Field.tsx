import type { ReactNode } from 'react';

type Props = { label?: ReactNode; hint?: ReactNode; children?: ReactNode; optional?: boolean };

export function Field({ label, hint, children, optional }: Props) {
  return (
    <div>
      <div style={{ display: 'flex', justifyContent: 'space-between', alignItems: 'baseline' }}>
        <label style={{ fontSize: 13, fontWeight: 500, color: 'var(--fg)' }}>{label}</label>
        {optional && <span style={{ fontSize: 12, color: 'var(--fg-3)' }}>Optional</span>}
      </div>
      <div style={{ marginTop: 6 }}>{children}</div>
      {hint && <div style={{ marginTop: 6, fontSize: 12, color: 'var(--fg-3)' }}>{hint}</div>}
    </div>
  );
}
