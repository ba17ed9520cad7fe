import type { ReactNode } from 'react';

type Props = { label?: ReactNode; value?: ReactNode; sub?: ReactNode; hint?: ReactNode };

export function Stat({ label, value, sub, hint }: Props) {
  return (
    <div>
      <div style={{ fontSize: 12, color: 'var(--fg-2)', marginBottom: 4 }}>{label}</div>
      <div style={{ fontFamily: 'var(--mono)', fontSize: 22, fontWeight: 600, letterSpacing: '-0.025em' }}>{value}</div>
      {sub && <div style={{ fontSize: 12, color: 'var(--fg-3)', marginTop: 4 }}>{sub}</div>}
      {hint}
    </div>
  );
}
