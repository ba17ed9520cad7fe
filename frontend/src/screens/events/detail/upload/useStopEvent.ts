// "Stop this event" signals the event's jobs; a second press within three seconds aborts the
// uploads in flight as well.
import { useEffect, useState } from 'react';
import { plural } from '../../../../app/plural';
import { useToast } from '../../../../app/Toast';
import { useQueueStore } from '../../../../stores/queue';
import type { Guarded } from './useGuarded';

const FORCE_WINDOW_MS = 3000;

export function useStopEvent(eventId: string, active: number, guarded: Guarded) {
  const store = useQueueStore.getState();
  const toast = useToast();
  const [forceUntil, setForceUntil] = useState<number | null>(null);

  useEffect(() => {
    if (forceUntil === null) return;
    if (active === 0) return setForceUntil(null);
    const t = setTimeout(() => setForceUntil(null), Math.max(0, forceUntil - Date.now()));
    return () => clearTimeout(t);
  }, [forceUntil, active]);

  const stop = () => {
    if (forceUntil !== null && Date.now() < forceUntil) {
      toast.warning('Force-stopping…', `Aborting ${active} in-flight job${plural(active, '', 's')}.`);
      void guarded('Force-stop event', async () => {
        await store.forceAbortEvent(eventId);
        setForceUntil(null);
      })();
      return;
    }
    setForceUntil(Date.now() + FORCE_WINDOW_MS);
    toast.info('Cancelling…', `Signalling ${active} job${plural(active, '', 's')}. Click again within 3s to force-stop in-flight uploads.`);
    void guarded('Stop event', () => store.cancelEventJobs(eventId))();
  };

  return { armed: forceUntil !== null && active > 0, stop };
}
