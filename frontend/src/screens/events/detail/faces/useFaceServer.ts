// The recognition server as the tab sees it: its state, why it is down, and the start whose
// pending state is the start button's.
import { useEffect, useState, type RefObject } from 'react';
import { useMutation } from '@tanstack/react-query';
import { errorMessage } from '../../../../bridge/errors';
import { commands } from '../../../../bridge/commands';
import { useWindowEvent } from '../../../../bridge/useWindowEvent';
import { serverFailure, statusFromState, type ServerStatus, type ServerStatusReport } from '../faces';

export function useFaceServer(eventId: string, alive: RefObject<boolean>) {
  const [status, setStatus] = useState<ServerStatus>('checking');
  const [serverError, setServerError] = useState<string | null>(null);

  useEffect(() => {
    commands.get_python_server_status()
      .then((s) => {
        const next = statusFromState(s?.state, false);
        if (alive.current && next) setStatus(next);
        if (alive.current) setServerError(serverFailure(s));
      })
      .catch(() => {});
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [eventId]);

  useWindowEvent<ServerStatusReport>('python-server-status', (p) => {
    const next = statusFromState(p?.state, true);
    if (next) setStatus(next);
    if (next) setServerError(serverFailure(p));
  });

  // The start only starts the supervisor: whether the server came up, and why not, arrives with
  // its status events.
  const start = useMutation({
    mutationFn: async () => {
      await commands.start_python_server();
      // A supervisor that was already running writes no new status: read the one it has.
      return commands.get_python_server_status().catch(() => null);
    },
    onMutate: () => {
      setStatus('checking');
      setServerError(null);
    },
    onSuccess: (now) => {
      const next = statusFromState(now?.state, true);
      if (alive.current && next) {
        setStatus(next);
        setServerError(serverFailure(now));
      }
    },
    onError: (e) => {
      console.error('[FacesTab] Start server failed:', e);
      if (alive.current) {
        setStatus('offline');
        setServerError(errorMessage(e));
      }
    },
  });

  return { status, serverError, start };
}
