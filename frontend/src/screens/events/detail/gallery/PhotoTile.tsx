// One photo of the gallery grid: its picture, face count, selection and actions.
import { openInNewWindow } from '../../../../bridge/newWindow';
import { Badge, Icon, IconButton } from '../../../../ui';
import { useHoverOrFocus } from '../../../../ui/reveal';
import { tilePicture, type PhotoRow } from '../photos';

export function PhotoTile({
  photo,
  selected,
  anySelected,
  onClick,
  onToggleSelect,
  onDelete,
}: {
  photo: PhotoRow;
  selected: boolean;
  anySelected: boolean;
  onClick: (e: { ctrlKey: boolean; metaKey: boolean }) => void;
  onToggleSelect: () => void;
  onDelete: () => void;
}) {
  const { hover, shown, handlers } = useHoverOrFocus();
  const picture = tilePicture(photo);
  return (
    <div
      role="button"
      tabIndex={0}
      aria-label={photo.file_name}
      data-photo-id={photo.id}
      data-file-name={photo.file_name}
      onClick={onClick}
      onKeyDown={(e) => {
        if (e.target !== e.currentTarget || (e.key !== 'Enter' && e.key !== ' ')) return;
        e.preventDefault();
        onClick(e);
      }}
      {...handlers}
      style={{
        position: 'relative',
        aspectRatio: '1 / 1',
        borderRadius: 'var(--r-lg)',
        overflow: 'hidden',
        border: `1px solid ${selected ? 'var(--white)' : hover ? 'var(--line-3)' : 'var(--line)'}`,
        boxShadow: selected ? '0 0 0 2px rgba(255,255,255,0.15)' : 'none',
        background: 'var(--bg-1)',
        cursor: 'pointer',
      }}
    >
      {picture ? (
        <img
          src={picture}
          alt={photo.file_name}
          loading="lazy"
          style={{ width: '100%', height: '100%', objectFit: 'cover', display: 'block' }}
        />
      ) : (
        <div style={{ position: 'absolute', inset: 0, display: 'flex', alignItems: 'center', justifyContent: 'center', color: 'var(--fg-3)' }}>
          <Icon name="image" size={20} />
        </div>
      )}
      {(photo.face_count ?? 0) > 0 && (
        <div style={{ position: 'absolute', top: 8, left: 8 }}>
          <Badge kind="blue">
            <Icon name="users" size={11} /> {photo.face_count}
          </Badge>
        </div>
      )}
      <button
        type="button"
        title={selected ? 'Unselect' : 'Select'}
        aria-label={selected ? 'Unselect' : 'Select'}
        onClick={(e) => {
          e.stopPropagation();
          onToggleSelect();
        }}
        style={{
          position: 'absolute',
          top: 8,
          right: 8,
          width: 26,
          height: 26,
          borderRadius: 13,
          border: '1px solid rgba(255,255,255,0.4)',
          background: selected ? 'var(--white)' : 'rgba(0,0,0,0.45)',
          color: 'var(--black)',
          display: 'flex',
          alignItems: 'center',
          justifyContent: 'center',
          padding: 0,
          opacity: selected || shown || anySelected ? 1 : 0.6,
        }}
      >
        {selected && <Icon name="check" size={13} />}
      </button>
      {shown && (
        <div
          style={{
            position: 'absolute',
            inset: 0,
            background: 'linear-gradient(180deg, transparent 50%, rgba(0,0,0,0.8) 100%)',
            pointerEvents: 'none',
          }}
        >
          <div
            style={{
              position: 'absolute',
              left: 8,
              bottom: 10,
              right: 70,
              fontSize: 11,
              fontFamily: 'var(--mono)',
              color: 'var(--white)',
              whiteSpace: 'nowrap',
              overflow: 'hidden',
              textOverflow: 'ellipsis',
            }}
          >
            {photo.file_name}
          </div>
          <div style={{ position: 'absolute', right: 8, bottom: 6, display: 'flex', gap: 4, pointerEvents: 'auto' }}>
            {photo.s3_url && (
              <IconButton icon="arrowUpRight" title="Open original" size={13} stopPropagation onClick={() => openInNewWindow(photo.s3_url!)} style={tileAction('var(--white)')} />
            )}
            <IconButton icon="trash" title="Delete photo" size={13} stopPropagation onClick={onDelete} style={tileAction('var(--red-fg)')} />
          </div>
        </div>
      )}
    </div>
  );
}

const tileAction = (color: string) =>
  ({
    width: 26,
    height: 26,
    borderRadius: 6,
    border: 'none',
    background: 'rgba(0,0,0,0.55)',
    color,
    display: 'flex',
    alignItems: 'center',
    justifyContent: 'center',
    padding: 0,
  }) as const;
