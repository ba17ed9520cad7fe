// One event tile of the grid.
import type { MouseEvent } from 'react';
import type { EventResponse } from '../../bridge/queries';
import { formatEventDate } from '../../bridge/format';
import { countText } from '../../app/plural';
import { useQueueStore } from '../../stores/queue';
import { Badge, Icon } from '../../ui';
import { useHoverOrFocus } from '../../ui/reveal';
import { tileImage } from './cover';
import { EventCover } from './EventCover';

type Props = {
  event: EventResponse;
  onOpen: (event: EventResponse) => void;
  onEdit?: (event: EventResponse) => void;
  onDelete?: (event: EventResponse) => void;
};

/** Upload records of the event that are still pending or running. */
export function useUploadingCount(eventId: string): number {
  return useQueueStore((s) => {
    let n = 0;
    for (const j of s.jobs.values())
      if (j.kind === 'upload' && j.event_id === eventId && (j.status === 'pending' || j.status === 'running')) n++;
    return n;
  });
}

function TileButton({ title, icon, color, onClick }: { title: string; icon: string; color?: string; onClick: () => void }) {
  return (
    <button
      type="button"
      title={title}
      aria-label={title}
      onClick={(e: MouseEvent) => {
        e.stopPropagation();
        onClick();
      }}
      style={{
        width: 26,
        height: 26,
        borderRadius: 6,
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'center',
        background: 'rgba(0,0,0,0.55)',
        border: '1px solid rgba(255,255,255,0.12)',
        backdropFilter: 'blur(4px)',
        color: color ?? 'var(--white)',
        padding: 0,
      }}
    >
      <Icon name={icon} size={13} />
    </button>
  );
}

export function EventCard({ event, onOpen, onEdit, onDelete }: Props) {
  const { hover, shown, handlers } = useHoverOrFocus();
  const uploading = useUploadingCount(event.id);
  const live = event.is_published === true;
  return (
    <div
      role="button"
      tabIndex={0}
      data-event-id={event.id}
      onClick={() => onOpen(event)}
      aria-label={event.name}
      onKeyDown={(e) => {
        if (e.target !== e.currentTarget || (e.key !== 'Enter' && e.key !== ' ')) return;
        e.preventDefault();
        onOpen(event);
      }}
      {...handlers}
      style={{
        position: 'relative',
        aspectRatio: '16 / 9',
        borderRadius: 'var(--r-lg)',
        overflow: 'hidden',
        border: `1px solid ${hover ? 'var(--line-3)' : 'var(--line)'}`,
        transition: 'border-color 120ms ease',
        background: 'var(--bg-1)',
        cursor: 'pointer',
      }}
    >
      <EventCover seed={event.id} src={tileImage(event)} />
      <div
        style={{
          position: 'absolute',
          inset: 0,
          background: 'linear-gradient(180deg, transparent 40%, rgba(0,0,0,0.85) 100%)',
        }}
      />
      <div style={{ position: 'absolute', top: 10, left: 10, display: 'flex', gap: 6 }}>
        <Badge kind={live ? 'live' : 'draft'} dot>
          {live ? 'Live' : 'Draft'}
        </Badge>
        {uploading > 0 && (
          <Badge kind="blue" dot>
            <Icon name="upload" size={11} /> {uploading} uploading
          </Badge>
        )}
      </div>
      {shown && (onEdit || onDelete) && (
        <div style={{ position: 'absolute', top: 10, right: 10, display: 'flex', gap: 6 }}>
          {onEdit && <TileButton title="Edit event" icon="settings" onClick={() => onEdit(event)} />}
          {onDelete && <TileButton title="Delete event" icon="trash" color="var(--red-fg-soft)" onClick={() => onDelete(event)} />}
        </div>
      )}
      <div style={{ position: 'absolute', left: 16, right: 16, bottom: 14 }}>
        <div
          style={{
            fontSize: 18,
            fontWeight: 600,
            color: 'var(--white)',
            whiteSpace: 'nowrap',
            overflow: 'hidden',
            textOverflow: 'ellipsis',
          }}
        >
          {event.name}
        </div>
        <div style={{ fontSize: 11, fontFamily: 'var(--mono)', color: 'rgba(255,255,255,0.7)', marginTop: 4 }}>
          {formatEventDate(event.date)} · {countText(event.photos_count, 'photo')} · {countText(event.faces_count, 'face')}
        </div>
      </div>
    </div>
  );
}
