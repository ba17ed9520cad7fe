// Read commands shared by several views, through the query cache.
import { useQuery } from '@tanstack/react-query';
import { commands } from './commands.gen';
import { queryKeys } from './queryClient';

export type StudioSettings = {
  studio_name: string;
  studio_logo_url: string | null;
  primary_color: string | null;
};

/** The event as every event command returns it. */
export type EventResponse = {
  id: string;
  name: string;
  description?: string | null;
  date: string | null;
  location?: string | null;
  photos_count?: number | null;
  people_count?: number | null;
  faces_count?: number | null;
  created_at?: string | null;
  updated_at?: string | null;
  cover_photo?: string | null;
  portrait_cover_url?: string | null;
  landscape_cover_url?: string | null;
  tags?: string[] | null;
  is_live?: boolean | null;
  is_published: boolean | null;
  public_slug?: string | null;
  share_token?: string | null;
  view_all_token?: string | null;
  view_all_password?: string | null;
  expires_at?: string | null;
  published_at?: string | null;
  last_updated_at?: string | null;
  [member: string]: unknown;
};

export function useEvents() {
  return useQuery({
    queryKey: queryKeys.events(),
    queryFn: async () => {
      try {
        const events = await commands.get_all_events<EventResponse[]>();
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
    queryFn: () => commands.get_studio_settings<StudioSettings>(),
  });
}
