import { useEffect, useState } from 'react';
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
import { readStoredEvent, storeEvent } from './openEvent';
import { TopBar, type NavId } from './TopBar';

/** Events whose lower-cased name contains the lower-cased search text; all for an empty text. */
export function filterEvents(events: EventResponse[], search: string): EventResponse[] {
  if (search === '') return events;
  const needle = search.toLowerCase();
  return events.filter((e) => String(e.name ?? '').toLowerCase().includes(needle));
}

export function AppShell() {
  const [nav, setNav] = useState<NavId>('events');
  const [openEvent, setOpenEvent] = useState<EventResponse | null>(readStoredEvent);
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
  const open = (event: EventResponse) => {
    setOpenEvent(event);
    setNav('events');
  };

  let main;
  if (nav === 'events' && openEvent) {
    main = <EventDetailPage event={openEvent} onBack={() => setOpenEvent(null)} onEdit={setEditing} />;
  } else if (nav === 'events') {
    main = (
      <EventsPage
        events={filterEvents(events.data ?? [], search)}
        loading={events.isLoading}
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
          open(created);
        }}
      />
      <EventFormDialog
        open={editing !== null}
        editEvent={editing}
        onOpenChange={(o) => !o && setEditing(null)}
        onEventCreated={() => {
          setEditing(null);
          void events.refetch();
        }}
      />
    </div>
  );
}
