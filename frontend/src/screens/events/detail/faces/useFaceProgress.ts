// The face processing run of the event: its progress from the statistics, the program's
// face-processing events and the sidecar's own count, each applied by the rules of ../faces.
import { useCallback, useEffect, useRef, useState, type RefObject } from 'react';
import { useQuery } from '@tanstack/react-query';
import { commands } from '../../../../bridge/commands';
import { queryClient, queryKeys } from '../../../../bridge/queryClient';
import { useWindowEvent } from '../../../../bridge/useWindowEvent';
import { applyFaceEvent, applyStatsAnswer, type Progress } from '../faces';

export function useFaceProgress(eventId: string, alive: RefObject<boolean>) {
  const key = queryKeys.eventStats(eventId);
  const fetchStats = useCallback(() => commands.get_event_stats({ eventId }), [eventId]);
  const stats = useQuery({ queryKey: key, queryFn: fetchStats });
  const [prog, setProgState] = useState<Progress>({ running: false, progress: 0, highest: 0 });
  // The latest progress, so that a rule can be applied and its outcome read at once.
  const progRef = useRef(prog);
  const setProg = useCallback((rule: (p: Progress) => Progress) => {
    progRef.current = rule(progRef.current);
    setProgState(progRef.current);
  }, []);

  // The tab's own statistics request: its answer may move the running view.
  const ownStats = useCallback(async () => {
    try {
      const s = await queryClient.fetchQuery({ queryKey: key, queryFn: fetchStats, staleTime: 0 });
      if (alive.current) setProg((p) => applyStatsAnswer(p, s));
    } catch {
      // The figures keep their last value.
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [eventId, fetchStats]);

  useEffect(() => {
    // No answer yet, or an old one: ask at once.
    const cached = queryClient.getQueryState(key);
    if (!cached || cached.dataUpdateCount === 0 || Date.now() - cached.dataUpdatedAt > 60_000) void ownStats();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [eventId]);

  useWindowEvent<{ total_photos?: unknown; processed_photos?: unknown }>('face-processing', (p) => {
    const r = applyFaceEvent(progRef.current, p ?? {});
    setProg(() => r.state);
    if (r.refetch) void ownStats();
  });

  return { stats, prog, setProg, ownStats };
}
