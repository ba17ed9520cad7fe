// The open event as the back end last answered for it. Every act that changes an event writes its
// answer here and into the events list, so the list, the open page and a reload agree.
import { useQuery } from '@tanstack/react-query';
import { errorKind } from '../../bridge/errors';
import { commands } from '../../bridge/commands';
import { queryClient, queryKeys } from '../../bridge/queryClient';
import type { EventResponse } from '../../bridge/queries';

/** Merges `record` into the list entry of the same id, leaving the others as they are. */
function mergeIntoList(record: Partial<EventResponse> & { id: string }) {
  queryClient.setQueryData<EventResponse[]>(queryKeys.events(), (list) =>
    list ? list.map((e) => (e.id === record.id ? { ...e, ...record } : e)) : list,
  );
}

/**
 * An event command's answer: the open event and its list entry take it, and the list is read again.
 * The list entry keeps its counts: a command's answer counts the event's stored lists, not its
 * photos; only the list and the statistics count those.
 */
export function putEvent(record: EventResponse) {
  queryClient.setQueryData<EventResponse>(queryKeys.event(record.id), (old) => ({ ...old, ...record }));
  const { photos_count, faces_count, ...members } = record;
  mergeIntoList(members);
  void queryClient.invalidateQueries({ queryKey: queryKeys.events() });
}

/**
 * Members changed by a command that answers with less than the event (covers): shown at once, then
 * the event and the list are read again.
 */
export function patchEvent(eventId: string, members: Partial<EventResponse>) {
  queryClient.setQueryData<EventResponse>(queryKeys.event(eventId), (old) => (old ? { ...old, ...members } : old));
  mergeIntoList({ ...members, id: eventId });
  void queryClient.invalidateQueries({ queryKey: queryKeys.event(eventId) });
  void queryClient.invalidateQueries({ queryKey: queryKeys.events() });
}

/** A deleted event: nothing of it stays in the cache. */
export function dropEvent(eventId: string) {
  queryClient.removeQueries({ queryKey: queryKeys.event(eventId) });
  queryClient.removeQueries({ queryKey: queryKeys.eventStats(eventId) });
  queryClient.removeQueries({ queryKey: queryKeys.photos(eventId) });
  queryClient.removeQueries({ queryKey: queryKeys.faceClusters(eventId) });
}

/**
 * The event read from the back end. `initial` is a record just read (from the list or a create);
 * without one, as after a reload, nothing is shown until the back end answers.
 */
export function useEventRecord(eventId: string, initial?: EventResponse | null, initialAt?: number) {
  return useQuery({
    queryKey: queryKeys.event(eventId),
    queryFn: () => commands.get_event({ eventId }),
    initialData: initial ?? undefined,
    initialDataUpdatedAt: initial ? (initialAt ?? Date.now()) : undefined,
    // An event that is gone stays gone: asking again only delays saying so.
    retry: (failures, e) => errorKind(e) !== 'not_found' && failures < 2,
  });
}
