// A queue action of the tab whose failure is told in a toast.
import { useCallback } from 'react';
import { errorMessage } from '../../../../bridge/errors';
import { useToast } from '../../../../app/Toast';

export type Guarded = (label: string, run: () => Promise<unknown>) => () => Promise<void>;

export function useGuarded(): Guarded {
  const toast = useToast();
  return useCallback(
    (label, run) => async () => {
      try {
        await run();
      } catch (e) {
        console.error(`[PhotoUploader] ${label}:`, e);
        toast.error(`${label} failed`, errorMessage(e));
      }
    },
    [toast],
  );
}
