// The open event, kept in localStorage so a restart of the page opens it again.
import type { EventResponse } from '../bridge/queries';

export const CURRENT_EVENT_KEY = 'currentEvent';

export function readStoredEvent(): EventResponse | null {
  try {
    const text = localStorage.getItem(CURRENT_EVENT_KEY);
    if (!text) return null;
    const value = JSON.parse(text) as unknown;
    return value && typeof value === 'object' ? (value as EventResponse) : null;
  } catch {
    return null;
  }
}

export function storeEvent(event: EventResponse | null) {
  try {
    if (event) localStorage.setItem(CURRENT_EVENT_KEY, JSON.stringify(event));
    else localStorage.removeItem(CURRENT_EVENT_KEY);
  } catch {
    // Without localStorage the open event is simply not remembered.
  }
}
