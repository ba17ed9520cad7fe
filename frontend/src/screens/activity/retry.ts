// Queues a failed job again; the views choose how to report the outcome.
import type { QueueJob } from '../../bridge/frameBatcher';
import { errorKind, errorMessage } from '../../bridge/errors';
import { countText } from '../../app/plural';
import type { ToastApi } from '../../app/Toast';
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

export type RetryOutcome = { queued: number; failures: { job: QueueJob; error: unknown }[] };

/**
 * Queues each job again, one after the other, and counts what was queued: a job whose retry was
 * refused is a failure, not a job re-enqueued. A refusal because the event is gone also drops
 * that event's records, which no retry can bring back.
 */
export async function retryJobs(jobs: readonly QueueJob[], uploadQuality: number): Promise<RetryOutcome> {
  const outcome: RetryOutcome = { queued: 0, failures: [] };
  for (const job of jobs) {
    try {
      await retryJob(job, uploadQuality);
      outcome.queued++;
    } catch (error) {
      outcome.failures.push({ job, error });
      if (errorKind(error) === 'not_found' && /\bevent\b/i.test(errorMessage(error)))
        useQueueStore.getState().forgetEvent(job.event_id);
    }
  }
  return outcome;
}

/** The toasts of a retry: its failures, then what was queued, counted as `noun`s. */
export function reportRetry(toast: Pick<ToastApi, 'error' | 'info'>, outcome: RetryOutcome, noun: string) {
  const [first, ...rest] = outcome.failures;
  if (first) {
    const more = rest.length > 0 ? ` (and ${countText(rest.length, 'other')})` : '';
    toast.error('Retry failed', `${errorMessage(first.error)}${more}`);
  }
  if (outcome.queued > 0) toast.info('Retry queued', `${countText(outcome.queued, noun)} re-enqueued`);
}
