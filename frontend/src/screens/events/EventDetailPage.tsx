// One event's page; its counts and tabs come with the event detail work.
import type { EventResponse } from '../../bridge/queries';
import { formatEventDate } from '../../bridge/format';
import { Button, PageHeader } from '../../ui';

type Props = { event: EventResponse; onBack: () => void; onEdit: (event: EventResponse) => void };

export function EventDetailPage({ event, onBack, onEdit }: Props) {
  return (
    <PageHeader
      breadcrumbs={[{ label: 'Events', onClick: onBack }, { label: event.name }]}
      title={event.name}
      subtitle={formatEventDate(event.date)}
      actions={
        <Button variant="secondary" icon="settings" onClick={() => onEdit(event)}>
          Edit
        </Button>
      }
    />
  );
}
