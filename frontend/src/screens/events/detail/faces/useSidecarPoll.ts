// The sidecar poll: while the page is visible, every 10 s and at once when it shows again. It
// gives the machine-load figures and the sidecar's count of the event's progress.
import { useEffect, useState, type RefObject } from 'react';
import { commands } from '../../../../bridge/commands';
import { sidecarFetch } from '../../../../bridge/sidecar';

const POLL_MS = 10_000;

export function useSidecarPoll(eventId: string, alive: RefObject<boolean>, onProgress: (body: unknown) => void) {
  const [load, setLoad] = useState<unknown>(null);
  useEffect(() => {
    let timer: ReturnType<typeof setInterval> | null = null;
    const pass = async () => {
      try {
        const health = await sidecarFetch('/health');
        if (!alive.current) return;
        if (!health.ok) return setLoad(null);
        try {
          const r = await sidecarFetch('/performance-status');
          if (r.ok) {
            const body = await r.json();
            if (alive.current) setLoad(body);
          }
        } catch {
          // The panel keeps what it showed.
        }
        try {
          // Through the program: the sidecar tells an event's progress only to the holder of its secret.
          const body = await commands.get_sidecar_event_progress({ eventId });
          if (alive.current) onProgress(body);
        } catch {
          // Progress comes from the other sources.
        }
      } catch {
        if (alive.current) setLoad(null);
      }
    };
    const start = () => {
      if (timer) return;
      void pass();
      timer = setInterval(() => {
        if (document.visibilityState !== 'hidden') void pass();
      }, POLL_MS);
    };
    const stop = () => {
      if (timer) clearInterval(timer);
      timer = null;
    };
    const onVisibility = () => (document.visibilityState === 'hidden' ? stop() : start());
    if (document.visibilityState !== 'hidden') start();
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      stop();
      document.removeEventListener('visibilitychange', onVisibility);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [eventId]);
  return load;
}
