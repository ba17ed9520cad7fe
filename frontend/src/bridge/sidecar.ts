// Loopback HTTP to the face sidecar, whose port is asked for and then followed.
import { listen } from './ipc';
import { commands } from './commands';

const FALLBACK_PORT = 5000;
let knownPort: number | null = null;
let inFlight: Promise<number> | null = null;
let listening = false;

function ensureStatusListener() {
  if (listening) return;
  listening = true;
  listen<{ port?: unknown; state?: unknown }>('python-server-status', ({ payload }) => {
    if (typeof payload?.port === 'number') knownPort = payload.port;
    if (payload?.state === 'stopped') knownPort = null;
  }).catch(() => {
    listening = false;
  });
}

export function sidecarPort(): Promise<number> {
  if (knownPort !== null) return Promise.resolve(knownPort);
  if (inFlight) return inFlight;
  inFlight = commands.get_python_port()
    .then(
      (port) => {
        if (typeof port !== 'number') return FALLBACK_PORT;
        knownPort = port;
        ensureStatusListener();
        return port;
      },
      () => FALLBACK_PORT,
    )
    .finally(() => {
      inFlight = null;
    });
  return inFlight;
}

export async function sidecarUrl(path: string): Promise<string> {
  const port = await sidecarPort();
  return `http://127.0.0.1:${port}${path.startsWith('/') ? path : `/${path}`}`;
}

export async function sidecarFetch(path: string, init?: RequestInit): Promise<Response> {
  return fetch(await sidecarUrl(path), init);
}

/** Forgets the module-wide port state; for tests. */
export function resetSidecarState() {
  knownPort = null;
  inFlight = null;
  listening = false;
}
