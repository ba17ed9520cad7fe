// The page's only ways to change the events list.
import { useMutation, useQueryClient } from '@tanstack/react-query';
import { invoke } from '../../bridge/ipc';
import { queryKeys } from '../../bridge/queryClient';
import type { EventResponse } from '../../bridge/queries';

export function useCreateEvent() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: ({ eventName, eventDate }: { eventName: string; eventDate: string }) =>
      invoke<EventResponse>('create_event', { name: eventName, date: eventDate, coverImagePath: null }),
    onSuccess: () => qc.invalidateQueries({ queryKey: queryKeys.events() }),
  });
}

export function useUpdateEvent() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: ({ eventId, updates }: { eventId: string; updates: Record<string, unknown> }) =>
      invoke<EventResponse>('update_event', { eventId, request: updates }),
    onSuccess: () => qc.invalidateQueries({ queryKey: queryKeys.events() }),
  });
}

export function useDeleteEvent() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: async (eventId: string) => {
      await invoke('delete_event', { eventId });
      return eventId;
    },
    onSuccess: () => qc.invalidateQueries({ queryKey: queryKeys.events() }),
  });
}
