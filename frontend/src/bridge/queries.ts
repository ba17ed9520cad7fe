// Read commands shared by several views, through the query cache.
import { useQuery } from '@tanstack/react-query';
import { commands } from './commands';
import { queryKeys } from './queryClient';

export type { EventResponse, StudioSettings } from './commands';

export function useEvents() {
  return useQuery({
    queryKey: queryKeys.events(),
    queryFn: async () => {
      try {
        const events = await commands.get_all_events();
        console.log(`Fetched ${events.length} events`);
        return events;
      } catch (e) {
        // An outage is not an empty studio: the page shows the failure with a retry.
        console.error('Failed to fetch events:', e);
        throw e;
      }
    },
  });
}

export function useStudioSettings() {
  return useQuery({
    queryKey: queryKeys.studioSettings(),
    queryFn: () => commands.get_studio_settings(),
  });
}
