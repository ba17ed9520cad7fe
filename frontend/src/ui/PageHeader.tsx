import { Fragment, type ReactNode } from 'react';
import { Icon } from './Icon';

type Crumb = { label: ReactNode; onClick?: () => void };
type Props = { title: ReactNode; subtitle?: ReactNode; breadcrumbs?: Crumb[]; actions?: ReactNode };

export function PageHeader({ title, subtitle, breadcrumbs, actions }: Props) {
  return (
    <div style={{ marginBottom: 24 }}>
      {breadcrumbs && breadcrumbs.length > 0 && (
        <div style={{ display: 'flex', alignItems: 'center', gap: 6, marginBottom: 12, fontSize: 13, color: 'var(--fg-3)' }}>
          {breadcrumbs.map((c, i) => (
            <Fragment key={i}>
              {i > 0 && <Icon name="chevronRight" size={12} />}
              {c.onClick ? (
                <button
                  type="button"
                  onClick={c.onClick}
                  style={{ background: 'none', border: 'none', padding: 0, color: 'var(--fg-3)', fontSize: 13 }}
                >
                  {c.label}
                </button>
              ) : (
                <span style={{ color: i === breadcrumbs.length - 1 ? 'var(--fg)' : 'var(--fg-3)' }}>{c.label}</span>
              )}
            </Fragment>
          ))}
        </div>
      )}
      <div style={{ display: 'flex', alignItems: 'flex-start', justifyContent: 'space-between', gap: 24 }}>
        <div>
          <h1 style={{ fontSize: 24, fontWeight: 600, letterSpacing: '-0.025em' }}>{title}</h1>
          {subtitle && <div style={{ fontSize: 14, color: 'var(--fg-2)', marginTop: 4 }}>{subtitle}</div>}
        </div>
        {actions && <div style={{ display: 'flex', gap: 8, flexShrink: 0 }}>{actions}</div>}
      </div>
    </div>
  );
}
