// Whether the tab still shows this event, for answers that arrive after it has gone.
import { useEffect, useRef } from 'react';

export function useAlive(eventId: string) {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, [eventId]);
  return alive;
}
