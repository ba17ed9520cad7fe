// The page's one query cache and the registry of its keys.
import { QueryClient } from '@tanstack/react-query';
import { onEventStream } from './transport';

export const queryClient = new QueryClient({
  defaultOptions: {
    queries: {
      refetchOnWindowFocus: false,
      retry: 2,
      retryDelay: (attempt) => Math.min(1000 * 2 ** attempt, 30_000),
      staleTime: 60_000,
      gcTime: 5 * 60_000,
    },
    mutations: { retry: false },
  },
});

declare global {
  interface Window {
    __qc?: QueryClient;
  }
}

if (typeof window !== 'undefined') window.__qc = queryClient;

// Events invalidate queries as they come; after a lost stream the missed ones cannot, so every
// query is taken as stale.
onEventStream((state) => {
  if (state === 'reconnected') void queryClient.invalidateQueries();
});

export const queryKeys = {
  events: () => ['events'] as const,
  event: (eventId: string) => ['event', eventId] as const,
  photos: (eventId: string) => ['photos', eventId] as const,
  faceClusters: (eventId: string, threshold?: number) =>
    threshold === undefined ? (['face-clusters', eventId] as const) : (['face-clusters', eventId, threshold] as const),
  eventStats: (eventId: string) => ['event-stats', eventId] as const,
  studioSettings: () => ['studio-settings'] as const,
  r2Usage: () => ['r2-usage'] as const,
  mongoStats: () => ['mongo-stats'] as const,
  qdrantStats: () => ['qdrant-stats'] as const,
};
