// The page's only ways to change the events list.
import { useMutation, useQueryClient } from '@tanstack/react-query';
import { commands } from '../../bridge/commands';
import { queryKeys } from '../../bridge/queryClient';
import { useQueueStore } from '../../stores/queue';
import { dropEvent, putEvent } from './eventRecord';

export function useCreateEvent() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: ({ eventName, eventDate }: { eventName: string; eventDate: string }) =>
      commands.create_event({ name: eventName, date: eventDate, coverImagePath: null }),
    onSuccess: () => qc.invalidateQueries({ queryKey: queryKeys.events() }),
  });
}

export function useUpdateEvent() {
  return useMutation({
    mutationFn: ({ eventId, updates }: { eventId: string; updates: Record<string, unknown> }) =>
      commands.update_event({ eventId, request: updates }),
    // The open page and the list show the answer at once, then the list is read again.
    onSuccess: (record) => putEvent(record),
  });
}

export function useDeleteEvent() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: async (eventId: string) => {
      await commands.delete_event({ eventId });
      return eventId;
    },
    // The back end cancels the event's jobs; their records and the event's cached reads go too.
    onSuccess: (eventId) => {
      dropEvent(eventId);
      useQueueStore.getState().forgetEvent(eventId);
      return qc.invalidateQueries({ queryKey: queryKeys.events() });
    },
  });
}
