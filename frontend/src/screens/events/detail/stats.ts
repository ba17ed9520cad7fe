// The event statistics query and the throttle of its event-driven refetches.
import { useQuery } from '@tanstack/react-query';
import { commands } from '../../../bridge/commands';
import { queryKeys, queryClient } from '../../../bridge/queryClient';

export type { EventStats } from '../../../bridge/commands';

/**
 * The event's counts as the statistics answer gives them; none until it answers. An event record's
 * own counts are no stand-in: one read on its own (after a reload, or a command's answer) counts
 * its stored lists, not its photos, so the page shows the counts as loading instead.
 */
export function useEventStats(eventId: string) {
  return useQuery({
    queryKey: queryKeys.eventStats(eventId),
    queryFn: () => commands.get_event_stats({ eventId }),
    staleTime: 15_000,
    refetchInterval: 30_000,
    refetchIntervalInBackground: false,
  });
}

/**
 * Runs `fn` at most once per `gapMs`: at once when the last run is old enough, else once at the end of
 * the gap, so the last of a burst of events is never lost. `cancel` drops a pending run.
 */
export function throttleTrailing(fn: () => void, gapMs: number) {
  let last = -Infinity;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const run = () => {
    timer = null;
    last = Date.now();
    fn();
  };
  const call = () => {
    if (timer) return;
    const wait = last + gapMs - Date.now();
    if (wait <= 0) run();
    else timer = setTimeout(run, wait);
  };
  call.cancel = () => {
    if (timer) clearTimeout(timer);
    timer = null;
  };
  return call;
}

/**
 * What a photo's arrival, removal or scan changes on the event page: its counts and its photos.
 * The face groups are read again only on an act of the user's (`refreshEvent`), not per photo.
 */
export function refreshEventCounts(eventId: string) {
  void queryClient.invalidateQueries({ queryKey: queryKeys.eventStats(eventId) });
  void queryClient.invalidateQueries({ queryKey: queryKeys.photos(eventId) });
}

/** Marks stale everything that shows the event: its stats, the list, its photos, its face groups. */
export function refreshEvent(eventId: string) {
  void queryClient.invalidateQueries({ queryKey: queryKeys.eventStats(eventId) });
  void queryClient.invalidateQueries({ queryKey: queryKeys.events() });
  void queryClient.invalidateQueries({ queryKey: queryKeys.photos(eventId) });
  void queryClient.invalidateQueries({ queryKey: queryKeys.faceClusters(eventId) });
}

export type ActiveTab = 'cover' | 'upload' | 'gallery' | 'faces' | 'share';
export const TAB_IDS: ActiveTab[] = ['cover', 'upload', 'gallery', 'faces', 'share'];
export const ACTIVE_TAB_KEY = 'activeEventTab';

export function readActiveTab(): ActiveTab {
  try {
    const v = localStorage.getItem(ACTIVE_TAB_KEY);
    return (TAB_IDS as string[]).includes(v ?? '') ? (v as ActiveTab) : 'cover';
  } catch {
    return 'cover';
  }
}

export function storeActiveTab(tab: ActiveTab) {
  try {
    localStorage.setItem(ACTIVE_TAB_KEY, tab);
  } catch {
    // The tab is simply not remembered.
  }
}
