// Queues a failed job again; the views choose how to report the outcome.
import type { QueueJob } from '../../bridge/frameBatcher';
import { useQueueStore } from '../../stores/queue';
import { retryBlocker } from './activity';

export class RetryBlocked extends Error {}

/**
 * Cancels the old record (its failure ignored) and queues the same file, with its folder, or the
 * same photo again. A record that lacks what a new job needs is left as it is and rejected with
 * the reason, so the operator learns why nothing happened.
 */
export async function retryJob(job: QueueJob, uploadQuality: number): Promise<string> {
  const why = retryBlocker(job);
  if (why) throw new RetryBlocked(why);
  const q = useQueueStore.getState();
  await q.cancelJob(job.job_id).catch(() => {});
  if (job.kind === 'upload') return q.enqueueFile(job.event_id, job.file_path!, null, job.folder_name ?? null, uploadQuality);
  return q.enqueueFaceProcessing(job.event_id, job.photo_id!);
}
