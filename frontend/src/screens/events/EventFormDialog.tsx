// The "New event" / "Edit event" dialog.
import { useEffect, useState } from 'react';
import type { EventResponse } from '../../bridge/queries';
import { errorMessage } from '../../bridge/errors';
import { localDay } from '../../bridge/format';
import { useToast } from '../../app/Toast';
import { Alert, Button, DateField, Field, Input, Modal } from '../../ui';
import { useCreateEvent, useUpdateEvent } from './mutations';

type Props = {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onEventCreated?: (event: EventResponse) => void;
  editEvent?: EventResponse | null;
};

/** Today where the user is, "YYYY-MM-DD": the day the user means by today, whatever the UTC day. */
export const todayLocal = (now: Date = new Date(), timeZone?: string) => localDay(now, timeZone);

/** The name can be sent once it has two characters without the blanks around it. */
export const canSubmit = (name: string, date: string, dateValid: boolean, busy: boolean) =>
  name.trim().length >= 2 && date !== '' && dateValid && !busy;

export function EventFormDialog({ open, onOpenChange, onEventCreated, editEvent }: Props) {
  const [name, setName] = useState('');
  const [date, setDate] = useState('');
  const [dateValid, setDateValid] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const create = useCreateEvent();
  const update = useUpdateEvent();
  const toast = useToast();
  const busy = create.isPending || update.isPending;

  useEffect(() => {
    if (!open) return;
    setName(editEvent ? (editEvent.name ?? '') : '');
    setDate(editEvent ? String(editEvent.date ?? '').split('T')[0] : todayLocal());
    setDateValid(true);
    setError(null);
  }, [open, editEvent]);

  const close = () => {
    setError(null);
    onOpenChange(false);
  };

  const submit = async () => {
    setError(null);
    const trimmed = name.trim();
    try {
      let record: EventResponse;
      if (editEvent) {
        record = await update.mutateAsync({
          eventId: editEvent.id,
          updates: { name: trimmed, date: `${date}T00:00:00.000Z` },
        });
        toast.success('Event updated', trimmed);
      } else {
        record = await create.mutateAsync({ eventName: trimmed, eventDate: date });
        toast.success('Event created', trimmed);
      }
      onEventCreated?.(record);
      onOpenChange(false);
    } catch (e) {
      console.error(editEvent ? 'update_event failed' : 'create_event failed', e);
      const text = errorMessage(e);
      setError(text);
      toast.error(editEvent ? 'Could not update event' : 'Could not create event', text);
    }
  };

  return (
    <Modal
      open={open}
      onClose={close}
      onSubmit={() => {
        if (canSubmit(name, date, dateValid, busy)) void submit();
      }}
      width={460}
      title={editEvent ? 'Edit event' : 'New event'}
      subtitle={
        editEvent ? 'Update the name or date. Photos and faces stay attached.' : 'Create a gallery for a wedding, party or shoot.'
      }
      footer={
        <>
          <Button variant="secondary" onClick={close} disabled={busy}>
            Cancel
          </Button>
          <Button
            icon={editEvent ? 'check' : undefined}
            iconRight={editEvent ? undefined : 'arrowRight'}
            loading={busy}
            disabled={!canSubmit(name, date, dateValid, busy)}
            type="submit"
          >
            {editEvent ? 'Save changes' : 'Create event'}
          </Button>
        </>
      }
    >
      <div style={{ display: 'flex', flexDirection: 'column', gap: 16 }}>
        <Field label="Event name">
          <Input value={name} onChange={setName} autoFocus placeholder="e.g. Bride & Groom — Sangeet" />
        </Field>
        <Field label="Date">
          <DateField value={date} onChange={setDate} onValidityChange={setDateValid} />
        </Field>
        {error && <Alert>{error}</Alert>}
      </div>
    </Modal>
  );
}
