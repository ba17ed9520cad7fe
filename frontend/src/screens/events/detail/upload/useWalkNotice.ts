// The notice under the pickers, and the folder walk summaries that fill it. A walk's summary may
// come before the answer naming its batch: it is kept until that answer comes.
import { useCallback, useRef, useState } from 'react';
import { useWindowEvent } from '../../../../bridge/useWindowEvent';
import { isWalkOf, walkNotice, type PendingWalk, type WalkPayload } from '../uploader';

export function useWalkNotice(eventId: string) {
  const [notice, setNotice] = useState<string | null>(null);
  const pending = useRef<PendingWalk | null>(null);
  const early = useRef(new Map<string, WalkPayload>());

  useWindowEvent<WalkPayload>('folder-walk', (p) => {
    if (!isWalkOf(p, eventId)) return;
    const walk = pending.current;
    if (walk && walk.batchId === p.batch_id) {
      pending.current = null;
      setNotice(walkNotice(walk, p));
    } else {
      early.current.set(p.batch_id as string, p);
    }
  });

  /** Waits for the summary of the latest pick's batch; those of earlier picks are dropped. */
  const expectWalk = useCallback((walk: PendingWalk) => {
    const summary = early.current.get(walk.batchId);
    early.current.clear();
    if (summary) {
      pending.current = null;
      setNotice(walkNotice(walk, summary));
    } else {
      pending.current = walk;
    }
  }, []);

  return { notice, setNotice, expectWalk };
}
