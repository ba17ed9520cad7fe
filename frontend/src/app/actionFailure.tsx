// A failed action's message where the operator acted: beside the buttons of the card or page,
// not only in the console.
import { useCallback, useState } from 'react';
import { errorMessage } from '../bridge/errors';
import { Alert } from '../ui';

export type ActionFailure = {
  failure: string | null;
  /** Wraps an action: a rejection becomes "{label} failed: {message}" here until the next try. */
  guard: (label: string, act: () => Promise<unknown>) => () => Promise<void>;
  show: (text: string) => void;
  clear: () => void;
};

export function useActionFailure(tag: string): ActionFailure {
  const [failure, setFailure] = useState<string | null>(null);
  const guard = useCallback(
    (label: string, act: () => Promise<unknown>) => async () => {
      setFailure(null);
      try {
        await act();
      } catch (e) {
        console.error(`[${tag}] ${label} failed:`, e);
        setFailure(`${label} failed: ${errorMessage(e)}`);
      }
    },
    [tag],
  );
  return { failure, guard, show: setFailure, clear: () => setFailure(null) };
}

export function FailureNotice({ text, onDismiss, margin = 12 }: { text: string | null; onDismiss?: () => void; margin?: number }) {
  if (!text) return null;
  return (
    <Alert onDismiss={onDismiss} style={{ marginTop: margin }}>
      {text}
    </Alert>
  );
}
