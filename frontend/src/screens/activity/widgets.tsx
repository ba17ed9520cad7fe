// Small controls the queue views share: a framed strip of choices and a square row action.
import type { ReactNode } from 'react';
import { Icon } from '../../ui';

export type SegmentOption<T extends string> = { id: T; label: ReactNode; icon?: string; count?: number };

/** A framed strip of small buttons; the chosen one is highlighted. */
export function Segmented<T extends string>({
  options,
  value,
  onChange,
  label,
}: {
  options: SegmentOption<T>[];
  value: T;
  onChange: (id: T) => void;
  label?: string;
}) {
  return (
    <div
      role="group"
      aria-label={label}
      style={{ display: 'inline-flex', gap: 2, padding: 2, border: '1px solid var(--line-2)', borderRadius: 8, background: 'var(--bg-1)' }}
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

/** A small square button of a table row. */
export function RowAction({ icon, title, onClick, danger }: { icon: string; title: string; onClick: () => void; danger?: boolean }) {
  return (
    <button
      type="button"
      title={title}
      aria-label={title}
      onClick={onClick}
      style={{
        width: 26,
        height: 26,
        display: 'inline-flex',
        alignItems: 'center',
        justifyContent: 'center',
        borderRadius: 6,
        border: '1px solid var(--line-2)',
        background: 'transparent',
        color: danger ? '#f87171' : 'var(--fg-2)',
      }}
    >
      <Icon name={icon} size={13} />
    </button>
  );
}

export const tableHeader = (columns: string) =>
  ({
    display: 'grid',
    gridTemplateColumns: columns,
    gap: 12,
    alignItems: 'center',
    padding: '8px 14px',
    fontSize: 11,
    fontFamily: 'var(--mono)',
    textTransform: 'uppercase',
    letterSpacing: '0.04em',
    color: 'var(--fg-3)',
    borderBottom: '1px solid var(--line)',
  }) as const;

export const tableRow = (columns: string) =>
  ({
    display: 'grid',
    gridTemplateColumns: columns,
    gap: 12,
    alignItems: 'center',
    padding: '9px 14px',
    fontSize: 13,
    borderBottom: '1px solid var(--line)',
  }) as const;

export const ellipsis = { overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' } as const;
