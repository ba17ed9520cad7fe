// One tab of the gallery's folder bar, with its rename and remove actions on hover or focus.
import { Icon } from '../../../../ui';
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
    <button
      type="button"
      title={title}
      aria-label={title}
      onClick={(e) => {
        e.stopPropagation();
        act();
      }}
      style={{ width: 20, height: 20, border: 'none', background: 'none', color, display: 'flex', alignItems: 'center', justifyContent: 'center', padding: 0 }}
    >
      <Icon name={name} size={12} />
    </button>
  );
  return (
    <div
      {...handlers}
      style={{ display: 'flex', alignItems: 'center', borderBottom: `2px solid ${active ? '#fff' : 'transparent'}` }}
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
      {shown && onRemove && small('Remove folder (keep photos)', 'x', '#fca5a5', onRemove)}
    </div>
  );
}
