// Listens to a window event while a view is shown.
import { useEffect, useRef } from 'react';
import { listen, type EventRecord } from './ipc';

/**
 * Subscribes when the view is shown and unsubscribes when it goes away; a subscription that
 * completes after the view has gone is removed as soon as it completes. The latest `handler`
 * is always the one called.
 */
export function useWindowEvent<T = unknown>(event: string, handler: (payload: T, record: EventRecord) => void) {
  const current = useRef(handler);
  current.current = handler;
  useEffect(() => {
    const subscription = listen<T>(event, (record) => current.current(record.payload, record as EventRecord));
    return () => {
      subscription.then((unlisten) => unlisten()).catch(() => {});
    };
  }, [event]);
}
