// Read commands shared by several views, through the query cache.
import { useQuery } from '@tanstack/react-query';
import { invoke } from './ipc';
import { queryKeys } from './queryClient';

export type StudioSettings = {
  studio_name: string;
  studio_logo_url: string | null;
  primary_color: string | null;
};

/** The event as every event command returns it; screens read the members they need. */
export type EventResponse = {
  id: string;
  name: string;
  date: string | null;
  is_published: boolean;
  [member: string]: unknown;
};

export function useEvents() {
  return useQuery({
    queryKey: queryKeys.events(),
    queryFn: async () => {
      try {
        const events = await invoke<EventResponse[]>('get_all_events');
        console.log(`Fetched ${events.length} events`);
        return events;
      } catch (e) {
        console.error('Failed to fetch events:', e);
        return [] as EventResponse[];
      }
    },
  });
}

export function useStudioSettings() {
  return useQuery({
    queryKey: queryKeys.studioSettings(),
    queryFn: () => invoke<StudioSettings>('get_studio_settings'),
  });
}
