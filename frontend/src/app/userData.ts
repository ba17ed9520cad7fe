// What the page keeps of the signed-in user, so that none of it reaches the next one: the open
// event and tab in local storage, the queue records, the query cache and the preferences.
import { queryClient } from '../bridge/queryClient';
import { ACTIVE_TAB_KEY } from '../screens/events/detail/stats';
import { resetAppSettings } from '../stores/appSettings';
import { useQueueStore } from '../stores/queue';
import { CURRENT_EVENT_KEY } from './openEvent';

/** Whose page state local storage holds: a user id, kept across restarts of the page. */
export const DATA_OWNER_KEY = 'veldana-data-owner';

const read = (key: string) => {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
};
const remove = (key: string) => {
  try {
    localStorage.removeItem(key);
  } catch {
    // Without local storage nothing of it was kept.
  }
};

/**
 * Drops what belongs to the signed-in user. The preferences are the owner's to keep across a
 * sign-out: they are reset only when another user takes over (`adoptUser`).
 */
export function forgetUserData() {
  remove(CURRENT_EVENT_KEY);
  remove(ACTIVE_TAB_KEY);
  try {
    queryClient.clear();
  } catch {
    // A cache that cannot be cleared holds nothing a new fetch would not replace.
  }
  useQueueStore.getState().reset();
}

/**
 * Called whenever a user is signed in: another user's leftovers, preferences too, go first; from
 * then on the queue records are theirs (every user's for an administrator).
 */
export function adoptUser(userId: string, isAdmin: boolean) {
  const owner = read(DATA_OWNER_KEY);
  if (owner !== userId) {
    forgetUserData();
    resetAppSettings();
    try {
      localStorage.setItem(DATA_OWNER_KEY, userId);
    } catch {
      // Nothing was kept, so nothing can be handed on.
    }
  }
  useQueueStore.getState().setViewer({ userId, isAdmin });
}
