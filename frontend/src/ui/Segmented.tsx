// A framed strip of small buttons, one of them chosen: a queue, a view, a status filter.
import type { CSSProperties, ReactNode } from 'react';
import { Icon } from './Icon';

export type SegmentOption<T extends string> = { id: T; label: ReactNode; icon?: string; count?: number };

/** A framed strip of small buttons; the chosen one is highlighted. */
export function Segmented<T extends string>({
  options,
  value,
  onChange,
  label,
  style,
}: {
  options: SegmentOption<T>[];
  value: T;
  onChange: (id: T) => void;
  label?: string;
  /** Where the strip sits among its neighbours (a margin, say). */
  style?: CSSProperties;
}) {
  return (
    <div
      role="group"
      aria-label={label}
      style={{ display: 'inline-flex', gap: 2, padding: 2, border: '1px solid var(--line-2)', borderRadius: 8, background: 'var(--bg-1)', ...style }}
    >
      {options.map((o) => {
        const on = o.id === value;
        return (
          <button
            key={o.id}
            type="button"
            aria-pressed={on}
            onClick={() => onChange(o.id)}
            style={{
              display: 'inline-flex',
              alignItems: 'center',
              gap: 6,
              height: 26,
              padding: '0 10px',
              borderRadius: 6,
              border: 'none',
              fontSize: 12,
              fontWeight: 500,
              background: on ? 'var(--bg-3)' : 'transparent',
              color: on ? 'var(--fg)' : 'var(--fg-2)',
            }}
          >
            {o.icon && <Icon name={o.icon} size={13} />}
            {o.label}
            {o.count !== undefined && (
              <span style={{ fontFamily: 'var(--mono)', fontSize: 11, color: 'var(--fg-3)' }}>{o.count}</span>
            )}
          </button>
        );
      })}
    </div>
  );
}
