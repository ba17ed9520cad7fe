// Small pieces the queue views share: a square row action, a row's error and the table's row styles.
import { Icon } from '../../ui';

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
        color: danger ? 'var(--red-fg)' : 'var(--fg-2)',
      }}
    >
      <Icon name={icon} size={13} />
    </button>
  );
}

/** A job's last error in its row, cut to the cell with the whole of it on hover. */
export function RowError({ text }: { text: string }) {
  return (
    <span title={text} style={{ ...ellipsis, fontSize: 11, fontFamily: 'var(--mono)', color: 'var(--red-fg-soft)' }}>
      {text}
    </span>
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
