import type { ReactNode } from 'react';
import { Badge } from './Badge';
import { Icon } from './Icon';

type Item<T extends string> = { value: T; label: ReactNode; icon?: string; count?: number };
type Props<T extends string> = { items: Item<T>[]; value: T; onChange: (value: T) => void };

export function Tabs<T extends string>({ items, value, onChange }: Props<T>) {
  return (
    <div role="tablist" style={{ display: 'flex', borderBottom: '1px solid var(--line)', overflowX: 'auto' }}>
      {items.map((it) => {
        const active = it.value === value;
        return (
          <button
            key={it.value}
            type="button"
            role="tab"
            aria-selected={active}
            onClick={() => onChange(it.value)}
            style={{
              display: 'inline-flex',
              alignItems: 'center',
              gap: 6,
              padding: '10px 14px',
              fontSize: 13,
              fontWeight: 500,
              whiteSpace: 'nowrap',
              background: 'none',
              border: 'none',
              borderBottom: `2px solid ${active ? 'var(--white)' : 'transparent'}`,
              marginBottom: -1,
              color: active ? 'var(--fg)' : 'var(--fg-2)',
            }}
          >
            {it.icon && <Icon name={it.icon} size={14} />}
            {it.label}
            {it.count !== undefined && it.count !== null && <Badge>{it.count}</Badge>}
          </button>
        );
      })}
    </div>
  );
}
