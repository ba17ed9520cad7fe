// "Starting upload" shows from the moment a pick queues something until its first rows come, and
// five seconds at most.
import { useCallback, useEffect, useState } from 'react';

const LONGEST_MS = 5000;

export function useStartingHint(rows: number) {
  const [starting, setStarting] = useState(false);
  useEffect(() => {
    if (!starting) return;
    if (rows > 0) return setStarting(false);
    const t = setTimeout(() => setStarting(false), LONGEST_MS);
    return () => clearTimeout(t);
  }, [starting, rows]);
  return { starting: starting && rows === 0, start: useCallback(() => setStarting(true), []) };
}
