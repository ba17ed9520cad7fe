// The administrator's data wipes, what each confirmation says, and what the page forgets after one.
import { queryClient } from '../../bridge/queryClient';
import { useQueueStore } from '../../stores/queue';

export type WipeAction = 'r2' | 'mongo' | 'qdrant' | 'all';

/** The wipe commands: none takes an argument. */
export type WipeCommand = 'clear_all_r2_data' | 'clear_mongodb_data' | 'clear_qdrant_data' | 'reset_all_data';

export const WIPES: Record<WipeAction, { title: string; description: string; confirm: string; command: WipeCommand }> = {
  r2: {
    title: 'Wipe every photo from R2?',
    description:
      'Every uploaded photo blob across every event is deleted from your Cloudflare R2 bucket. The MongoDB metadata stays intact and will reference missing keys until you also clear MongoDB.',
    confirm: 'Clear R2',
    command: 'clear_all_r2_data',
  },
  mongo: {
    title: 'Wipe every event from MongoDB?',
    description:
      'Every event document and every photo document is deleted. R2 blobs and Qdrant embeddings remain — clear those too if you want a clean slate.',
    confirm: 'Clear MongoDB',
    command: 'clear_mongodb_data',
  },
  qdrant: {
    title: 'Wipe Qdrant face embeddings?',
    description:
      'Every face vector is removed from Qdrant. Face matching results disappear until you re-process photos. Requires the Python server to be running.',
    confirm: 'Clear Qdrant',
    command: 'clear_qdrant_data',
  },
  // Says what the reset command removes, all of it: the records with their faces and pending
  // deletions, the bucket's objects, the vectors when the sidecar answers, and the queued jobs.
  all: {
    title: 'Reset everything?',
    description:
      'Deletes every event, photo and face document and every pending deletion from MongoDB, every object from your R2 bucket, and every face embedding from Qdrant if the Python server is reachable; every queued upload and face job is cancelled. This cannot be undone — make sure you really mean it.',
    confirm: 'Reset all',
    command: 'reset_all_data',
  },
};

export const WIPE_TILES: { action: Exclude<WipeAction, 'all'>; title: string; description: string }[] = [
  { action: 'r2', title: 'Clear R2', description: 'Delete every photo blob from your R2 bucket.' },
  { action: 'mongo', title: 'Clear MongoDB', description: 'Delete every event and photo doc.' },
  { action: 'qdrant', title: 'Clear Qdrant', description: 'Drop all face embeddings.' },
];

// Reads of one event, all gone with the records.
const EVENT_READS = ['event', 'event-stats', 'photos', 'face-clusters'];

/** Every view reads again what a wipe may have removed: lists, statistics, usage. */
export function afterWipe(action: WipeAction) {
  if (action === 'mongo' || action === 'all')
    for (const key of EVENT_READS) queryClient.removeQueries({ queryKey: [key] });
  // The reset cancels every queued job.
  if (action === 'all') useQueueStore.getState().reset();
  void queryClient.invalidateQueries();
}
