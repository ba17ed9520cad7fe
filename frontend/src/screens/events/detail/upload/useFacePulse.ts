// A dot that lights for a moment when a face job of the event is queued or started.
import { useEffect, useState } from 'react';
import { useWindowEvent } from '../../../../bridge/useWindowEvent';

const PULSE_MS = 1500;

export function useFacePulse(eventId: string) {
  const [lastActivity, setLastActivity] = useState(0);
  const [pulse, setPulse] = useState(false);
  useWindowEvent<{ type?: string; event_id?: string }>('face-progress', (p) => {
    if (p?.event_id === eventId && (p.type === 'face_enqueued' || p.type === 'face_started')) setLastActivity(Date.now());
  });
  useEffect(() => {
    if (lastActivity === 0) return;
    setPulse(true);
    const t = setTimeout(() => setPulse(false), PULSE_MS);
    return () => clearTimeout(t);
  }, [lastActivity]);
  return pulse;
}
