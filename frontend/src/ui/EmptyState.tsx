import type { ReactNode } from 'react';
import { Card } from './Card';
import { Icon } from './Icon';

type Props = { icon?: string; title?: ReactNode; description?: ReactNode; action?: ReactNode };

export function EmptyState({ icon = 'image', title, description, action }: Props) {
  return (
    <div
      style={{
        display: 'flex',
        flexDirection: 'column',
        alignItems: 'center',
        textAlign: 'center',
        gap: 12,
        padding: '56px 24px',
      }}
    >
      <div
        style={{
          width: 44,
          height: 44,
          borderRadius: 10,
          background: 'var(--bg-3)',
          display: 'flex',
          alignItems: 'center',
          justifyContent: 'center',
          color: 'var(--fg-3)',
        }}
      >
        <Icon name={icon} size={20} />
      </div>
      <div>
        {title && <div style={{ fontSize: 15, fontWeight: 500 }}>{title}</div>}
        {description && (
          <div style={{ fontSize: 13, color: 'var(--fg-2)', marginTop: 4, maxWidth: 360 }}>{description}</div>
        )}
      </div>
      {action}
    </div>
  );
}

/** The empty (or failed) state as a card of its own, where it stands in for one. */
export function EmptyCard(props: Props) {
  return (
    <Card>
      <EmptyState {...props} />
    </Card>
  );
}
