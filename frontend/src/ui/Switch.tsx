import type { ReactNode } from 'react';

type Props = { checked: boolean; onChange?: (checked: boolean) => void; label?: ReactNode; hint?: ReactNode };

export function Switch({ checked, onChange, label, hint }: Props) {
  return (
    <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', gap: 16 }}>
      <div>
        {label && <div style={{ fontSize: 13, color: 'var(--fg)' }}>{label}</div>}
        {hint && <div style={{ fontSize: 12, color: 'var(--fg-3)' }}>{hint}</div>}
      </div>
      <button
        type="button"
        role="switch"
        aria-checked={checked}
        onClick={() => onChange?.(!checked)}
        style={{
          position: 'relative',
          width: 32,
          height: 18,
          flexShrink: 0,
          borderRadius: 999,
          background: checked ? 'var(--white)' : 'var(--bg-3)',
          border: `1px solid ${checked ? 'var(--white)' : 'var(--line-2)'}`,
          transition: 'background 120ms, border-color 120ms',
          padding: 0,
        }}
      >
        <span
          style={{
            position: 'absolute',
            top: 2,
            left: checked ? 16 : 2,
            width: 12,
            height: 12,
            borderRadius: '50%',
            background: checked ? 'var(--black)' : 'var(--fg-2)',
            transition: 'left 120ms, background 120ms',
          }}
        />
      </button>
    </div>
  );
}
