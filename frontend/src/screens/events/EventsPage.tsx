// The events list; its full screen (filters, tiles, rows, deletion) comes with the events work.
import type { EventResponse } from '../../bridge/queries';
import { formatEventDate } from '../../bridge/format';
import { Badge, Button, Card, EmptyState, PageHeader } from '../../ui';

type Props = {
  events: EventResponse[];
  loading: boolean;
  onRefresh: () => void;
  onCreate: () => void;
  onOpen: (event: EventResponse) => void;
  onEdit?: (event: EventResponse) => void;
};

export function EventsPage({ events, loading, onRefresh, onCreate, onOpen }: Props) {
  return (
    <div>
      <PageHeader
        title="Events"
        actions={
          <>
            <Button variant="secondary" icon="refresh" onClick={onRefresh} loading={loading}>
              Refresh
            </Button>
            <Button icon="plus" onClick={onCreate}>
              New event
            </Button>
          </>
        }
      />
      {events.length === 0 && !loading ? (
        <Card>
          <EmptyState icon="calendar" title="No events yet" />
        </Card>
      ) : (
        <div style={{ display: 'grid', gridTemplateColumns: 'repeat(auto-fill, minmax(260px, 1fr))', gap: 16 }}>
          {events.map((e) => (
            <Card key={e.id} hoverable onClick={() => onOpen(e)}>
              <div style={{ display: 'flex', justifyContent: 'space-between', gap: 8 }}>
                <div style={{ fontWeight: 500 }}>{e.name}</div>
                <Badge kind={e.is_published ? 'live' : 'draft'} dot={!!e.is_published}>
                  {e.is_published ? 'Live' : 'Draft'}
                </Badge>
              </div>
              <div style={{ fontSize: 12, color: 'var(--fg-3)', fontFamily: 'var(--mono)', marginTop: 6 }}>
                {formatEventDate(e.date)}
              </div>
            </Card>
          ))}
        </div>
      )}
    </div>
  );
}
