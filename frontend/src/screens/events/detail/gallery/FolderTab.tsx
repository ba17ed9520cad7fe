// One tab of the gallery's folder bar, with its rename and remove actions on hover or focus.
import { Icon, IconButton } from '../../../../ui';
import { useHoverOrFocus } from '../../../../ui/reveal';

export function FolderTab({
  label,
  icon,
  count,
  active,
  onClick,
  onRename,
  onRemove,
}: {
  label: string;
  icon: string;
  count: number;
  active: boolean;
  onClick: () => void;
  onRename?: () => void;
  onRemove?: () => void;
}) {
  const { shown, handlers } = useHoverOrFocus();
  const small = (title: string, name: string, color: string, act: () => void) => (
    <IconButton icon={name} title={title} size={12} stopPropagation onClick={act} style={{ width: 20, height: 20, color, padding: 0 }} />
  );
  return (
    <div
      {...handlers}
      style={{ display: 'flex', alignItems: 'center', borderBottom: `2px solid ${active ? 'var(--white)' : 'transparent'}` }}
    >
      <button
        type="button"
        role="tab"
        aria-selected={active}
        data-folder={label}
        onClick={onClick}
        style={{
          display: 'flex',
          alignItems: 'center',
          gap: 6,
          padding: '8px 10px',
          border: 'none',
          background: 'none',
          fontSize: 13,
          fontWeight: 500,
          color: active ? 'var(--fg)' : 'var(--fg-2)',
          whiteSpace: 'nowrap',
        }}
      >
        <Icon name={icon} size={13} />
        {label}
        <span style={{ fontSize: 11, fontFamily: 'var(--mono)', color: 'var(--fg-3)' }}>{count}</span>
      </button>
      {shown && onRename && small('Rename folder', 'settings', 'var(--fg-2)', onRename)}
      {shown && onRemove && small('Remove folder (keep photos)', 'x', 'var(--red-fg-soft)', onRemove)}
    </div>
  );
}
