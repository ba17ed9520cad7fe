// The events list: filters by status, tiles or rows, and deletion.
import { useState } from 'react';
import type { EventResponse } from '../../bridge/queries';
import { formatEventDate } from '../../bridge/format';
import { errorMessage } from '../../bridge/errors';
import { useToast } from '../../app/Toast';
import { Alert, Badge, Button, Card, ConfirmDialog, EmptyState, Icon, IconButton, PageHeader, Spinner } from '../../ui';
import { EventCard } from './EventCard';
import { useDeleteEvent } from './mutations';

type Props = {
  events: EventResponse[];
  loading: boolean;
  /** Why the list could not be read, or null. */
  loadError?: string | null;
  onRefresh: () => void;
  onCreate: () => void;
  onOpen: (event: EventResponse) => void;
  onEdit?: (event: EventResponse) => void;
};

export type StatusFilter = 'all' | 'live' | 'draft' | 'archived';
const FILTERS: { id: StatusFilter; label: string }[] = [
  { id: 'all', label: 'All' },
  { id: 'live', label: 'Live' },
  { id: 'draft', label: 'Draft' },
  { id: 'archived', label: 'Archived' },
];

/** "live" only when the event is published; `is_live` is not consulted. */
export const eventStatus = (e: EventResponse): 'live' | 'draft' => (e.is_published === true ? 'live' : 'draft');

export function filterByStatus(events: EventResponse[], filter: StatusFilter): EventResponse[] {
  return filter === 'all' ? events : events.filter((e) => eventStatus(e) === filter);
}

export function statusCounts(events: EventResponse[]): Record<StatusFilter, number> {
  const live = events.filter((e) => eventStatus(e) === 'live').length;
  return { all: events.length, live, draft: events.length - live, archived: 0 };
}

const grouped = new Intl.NumberFormat();
const ROW_COLUMNS = '1.5fr 110px 100px 110px 110px 60px';


function EventRow({
  event,
  onOpen,
  onEdit,
  onDelete,
}: {
  event: EventResponse;
  onOpen: (e: EventResponse) => void;
  onEdit?: (e: EventResponse) => void;
  onDelete: (e: EventResponse) => void;
}) {
  const [hover, setHover] = useState(false);
  const status = eventStatus(event);
  const iconButton = (title: string, icon: string, color: string, act: () => void) => (
    <IconButton icon={icon} title={title} stopPropagation onClick={act} style={{ color, padding: 4 }} />
  );
  return (
    <div
      role="button"
      tabIndex={0}
      data-event-id={event.id}
      onClick={() => onOpen(event)}
      onKeyDown={(e) => e.key === 'Enter' && onOpen(event)}
      onMouseEnter={() => setHover(true)}
      onMouseLeave={() => setHover(false)}
      style={{
        display: 'grid',
        gridTemplateColumns: ROW_COLUMNS,
        alignItems: 'center',
        padding: '10px 16px',
        borderTop: '1px solid var(--line)',
        background: hover ? 'var(--bg-1)' : 'transparent',
        cursor: 'pointer',
        fontSize: 13,
      }}
    >
      <div style={{ fontWeight: 500, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>{event.name}</div>
      <div>
        <Badge kind={status} dot>
          {status === 'live' ? 'Live' : 'Draft'}
        </Badge>
      </div>
      <div style={{ fontFamily: 'var(--mono)' }}>{grouped.format(event.photos_count ?? 0)}</div>
      <div style={{ fontFamily: 'var(--mono)' }}>{grouped.format(event.faces_count ?? 0)}</div>
      <div style={{ color: 'var(--fg-2)' }}>{formatEventDate(event.date)}</div>
      <div style={{ display: 'flex', justifyContent: 'flex-end' }}>
        {onEdit && iconButton('Edit', 'settings', 'var(--fg-2)', () => onEdit(event))}
        {iconButton('Delete', 'trash', 'var(--red-fg)', () => onDelete(event))}
      </div>
    </div>
  );
}

export function EventsPage({ events, loading, loadError = null, onRefresh, onCreate, onOpen, onEdit }: Props) {
  const [filter, setFilter] = useState<StatusFilter>('all');
  const [view, setView] = useState<'grid' | 'list'>('grid');
  const [pendingDelete, setPendingDelete] = useState<EventResponse | null>(null);
  const del = useDeleteEvent();
  const toast = useToast();
  const counts = statusCounts(events);
  // No count before the list is known: a 0 beside "Loading events…" reads as a studio without events.
  const countsKnown = !loading && !(loadError !== null && events.length === 0);
  const shown = filter === 'archived' ? [] : filterByStatus(events, filter);

  const confirmDelete = async () => {
    if (!pendingDelete) return;
    try {
      await del.mutateAsync(pendingDelete.id);
      toast.success('Event deleted', pendingDelete.name);
      setPendingDelete(null);
      onRefresh();
    } catch (e) {
      toast.error('Could not delete', errorMessage(e));
    }
  };

  const viewButton = (mode: 'grid' | 'list') => (
    <button
      type="button"
      title={mode === 'grid' ? 'Grid view' : 'List view'}
      aria-pressed={view === mode}
      onClick={() => setView(mode)}
      style={{
        width: 30,
        height: 30,
        borderRadius: 6,
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'center',
        border: '1px solid var(--line-2)',
        background: view === mode ? 'var(--bg-3)' : 'transparent',
        color: view === mode ? 'var(--fg)' : 'var(--fg-2)',
      }}
    >
      <Icon name={mode} size={14} />
    </button>
  );

  const failure = loadError !== null && (
    <Alert
      style={{ marginBottom: 16, fontSize: 13 }}
      action={
        <Button size="sm" variant="secondary" icon="refresh" onClick={onRefresh}>
          Retry
        </Button>
      }
    >
      {`Could not load events: ${loadError}`}
    </Alert>
  );

  const createButton = (
    <Button icon="plus" onClick={onCreate}>
      New event
    </Button>
  );
  let content;
  if (loading) {
    content = (
      <Card>
        <div style={{ display: 'flex', alignItems: 'center', gap: 10, color: 'var(--fg-2)', fontSize: 13 }}>
          <Spinner /> Loading events…
        </div>
      </Card>
    );
  } else if (loadError !== null && events.length === 0) {
    // Only the failure: an empty view here would read as a studio without events.
    content = null;
  } else if (events.length === 0) {
    // A studio with no events at all has nothing a filter hid.
    content = (
      <EmptyState
        icon="calendar"
        title="No events yet"
        description="Create your first event to start uploading photos."
        action={createButton}
      />
    );
  } else if (shown.length === 0) {
    content = (
      <EmptyState
        icon="calendar"
        title="No events match your filters"
        description="Try clearing the search or status filter, or create a new event to get started."
        action={createButton}
      />
    );
  } else if (view === 'grid') {
    content = (
      <div style={{ display: 'grid', gridTemplateColumns: 'repeat(auto-fill, minmax(320px, 1fr))', gap: 14 }}>
        {shown.map((e) => (
          <EventCard key={e.id} event={e} onOpen={onOpen} onEdit={onEdit} onDelete={setPendingDelete} />
        ))}
      </div>
    );
  } else {
    content = (
      <Card padded={false}>
        <div
          style={{
            display: 'grid',
            gridTemplateColumns: ROW_COLUMNS,
            padding: '10px 16px',
            fontSize: 11,
            fontFamily: 'var(--mono)',
            textTransform: 'uppercase',
            letterSpacing: '0.08em',
            color: 'var(--fg-3)',
          }}
        >
          <div>Event</div>
          <div>Status</div>
          <div>Photos</div>
          <div>Faces</div>
          <div>Date</div>
          <div />
        </div>
        {shown.map((e) => (
          <EventRow key={e.id} event={e} onOpen={onOpen} onEdit={onEdit} onDelete={setPendingDelete} />
        ))}
      </Card>
    );
  }

  return (
    <div style={{ paddingBottom: 48 }}>
      <PageHeader
        title="Events"
        subtitle="Manage galleries, uploads and face matching for your studio."
        actions={
          <Button icon="plus" onClick={onCreate}>
            New event
          </Button>
        }
      />
      <div style={{ display: 'flex', alignItems: 'center', gap: 12, marginBottom: 16 }}>
        <div
          role="tablist"
          style={{ display: 'flex', gap: 2, padding: 2, border: '1px solid var(--line)', borderRadius: 8 }}
        >
          {FILTERS.map((f) => (
            <button
              key={f.id}
              type="button"
              role="tab"
              aria-selected={filter === f.id}
              onClick={() => setFilter(f.id)}
              style={{
                display: 'flex',
                alignItems: 'center',
                gap: 6,
                padding: '5px 10px',
                borderRadius: 6,
                border: 'none',
                fontSize: 13,
                background: filter === f.id ? 'var(--bg-3)' : 'transparent',
                color: filter === f.id ? 'var(--fg)' : 'var(--fg-2)',
              }}
            >
              {f.id === 'live' && <span style={{ width: 6, height: 6, borderRadius: 3, background: 'var(--green-fg)' }} />}
              {f.label}
              <span data-testid="filter-count" style={{ fontSize: 11, fontFamily: 'var(--mono)', color: 'var(--fg-3)' }}>
                {countsKnown ? counts[f.id] : '…'}
              </span>
            </button>
          ))}
        </div>
        <div style={{ marginLeft: 'auto', display: 'flex', gap: 4 }}>
          {viewButton('grid')}
          {viewButton('list')}
        </div>
      </div>
      {failure}
      {content}
      <ConfirmDialog
        open={pendingDelete !== null}
        title={`Delete "${pendingDelete?.name ?? ''}"?`}
        description="This deletes the event, every photo and every detected face. The action cannot be undone."
        confirmLabel="Delete event"
        variant="danger"
        loading={del.isPending}
        onConfirm={() => void confirmDelete()}
        onCancel={() => setPendingDelete(null)}
      />
    </div>
  );
}
