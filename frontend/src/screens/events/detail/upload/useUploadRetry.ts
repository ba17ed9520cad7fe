// Queues failed files again. A file already in the event is no failure of the retry: it is skipped
// as at the first try.
import type { QueueJob } from '../../../../bridge/frameBatcher';
import { useToast } from '../../../../app/Toast';
import { useAppSettings } from '../../../../stores/appSettings';
import { reportRetry, retryJobs } from '../../../activity/retry';
import { isDuplicateRejection } from '../uploader';

export function useUploadRetry(onError: (e: unknown) => void) {
  const toast = useToast();
  return async (list: readonly QueueJob[]) => {
    const outcome = await retryJobs(list, useAppSettings.getState().uploadQuality);
    const failures = outcome.failures.filter((f) => !isDuplicateRejection(f.error));
    failures.forEach((f) => onError(f.error));
    reportRetry(toast, { ...outcome, failures }, 'file');
  };
}
