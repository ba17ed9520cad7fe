import { useEffect, useState } from 'react';
import { errorMessage } from '../bridge/errors';
import { useEvents, type EventResponse } from '../bridge/queries';
import { useQueueStore } from '../stores/queue';
import { ActivityChip } from '../screens/activity/ActivityChip';
import { ActivityPage } from '../screens/activity/ActivityPage';
import { BrandingPage } from '../screens/branding/BrandingPage';
import { EventDetailPage } from '../screens/events/EventDetailPage';
import { EventsPage } from '../screens/events/EventsPage';
import { EventFormDialog } from '../screens/events/EventFormDialog';
import { SettingsPage } from '../screens/settings/SettingsPage';
import { UpdatePrompt } from '../updater/UpdatePrompt';
import { AppFooter } from './AppFooter';
import { readStoredEvent, storeEvent, type StoredEvent } from './openEvent';
import { TopBar, type NavId } from './TopBar';

/** Events whose lower-cased name contains the lower-cased search text; all for an empty text. */
export function filterEvents(events: EventResponse[], search: string): EventResponse[] {
  if (search === '') return events;
  const needle = search.toLowerCase();
  return events.filter((e) => String(e.name ?? '').toLowerCase().includes(needle));
}

/** The open event: a record just read when there is one, else only the stored id to read it by. */
type OpenEvent = StoredEvent & { initial?: EventResponse; at?: number };

export function AppShell() {
  const [nav, setNav] = useState<NavId>('events');
  const [openEvent, setOpenEvent] = useState<OpenEvent | null>(readStoredEvent);
  const [search, setSearch] = useState('');
  const [creating, setCreating] = useState(false);
  const [editing, setEditing] = useState<EventResponse | null>(null);
  const events = useEvents();
  const ensureSubscribed = useQueueStore((s) => s.ensureSubscribed);

  useEffect(() => {
    void ensureSubscribed().catch(() => {});
  }, [ensureSubscribed]);

  useEffect(() => storeEvent(openEvent), [openEvent]);

  const navigate = (target: NavId) => {
    if (target !== 'events' || nav === 'events') setOpenEvent(null);
    setNav(target);
  };
  const open = (event: EventResponse, at = events.dataUpdatedAt) => {
    setOpenEvent({ id: event.id, name: event.name, initial: event, at });
    setNav('events');
  };

  let main;
  if (nav === 'events' && openEvent) {
    main = (
      <EventDetailPage
        key={openEvent.id}
        eventId={openEvent.id}
        initial={openEvent.initial}
        initialAt={openEvent.at}
        onBack={() => setOpenEvent(null)}
        onEdit={setEditing}
      />
    );
  } else if (nav === 'events') {
    main = (
      <EventsPage
        events={filterEvents(events.data ?? [], search)}
        loading={events.isLoading}
        loadError={events.isError ? errorMessage(events.error) : null}
        onRefresh={() => void events.refetch()}
        onCreate={() => setCreating(true)}
        onOpen={open}
        onEdit={setEditing}
      />
    );
  } else if (nav === 'activity') main = <ActivityPage />;
  else if (nav === 'branding') main = <BrandingPage />;
  else main = <SettingsPage />;

  return (
    <div style={{ minHeight: '100vh', display: 'flex', flexDirection: 'column', background: 'var(--bg)' }}>
      <TopBar active={nav} onNavigate={navigate} search={search} onSearch={setSearch} />
      <main style={{ flex: 1, padding: '32px 24px', width: '100%', maxWidth: 1280, margin: '0 auto' }}>{main}</main>
      <ActivityChip
        hidden={nav === 'activity'}
        onOpenActivity={() => {
          setOpenEvent(null);
          setNav('activity');
        }}
      />
      <AppFooter />
      <UpdatePrompt />
      <EventFormDialog
        open={creating}
        onOpenChange={setCreating}
        onEventCreated={(created) => {
          setCreating(false);
          open(created, Date.now());
        }}
      />
      <EventFormDialog
        open={editing !== null}
        editEvent={editing}
        onOpenChange={(o) => !o && setEditing(null)}
        onEventCreated={() => setEditing(null)}
      />
    </div>
  );
}
