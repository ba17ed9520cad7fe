// The open event, kept in localStorage so a restart of the page opens it again. Only its id and
// name are kept: the page reads the event afresh, and its tokens and View All password stay out
// of local storage.
export const CURRENT_EVENT_KEY = 'currentEvent';

export type StoredEvent = { id: string; name?: string };

export function readStoredEvent(): StoredEvent | null {
  try {
    const text = localStorage.getItem(CURRENT_EVENT_KEY);
    if (!text) return null;
    const value = JSON.parse(text) as { id?: unknown; name?: unknown } | null;
    if (!value || typeof value !== 'object' || typeof value.id !== 'string' || value.id === '') return null;
    return { id: value.id, name: typeof value.name === 'string' ? value.name : undefined };
  } catch {
    return null;
  }
}

export function storeEvent(event: StoredEvent | null) {
  try {
    if (event) localStorage.setItem(CURRENT_EVENT_KEY, JSON.stringify({ id: event.id, name: event.name }));
    else localStorage.removeItem(CURRENT_EVENT_KEY);
  } catch {
    // Without localStorage the open event is simply not remembered.
  }
}
