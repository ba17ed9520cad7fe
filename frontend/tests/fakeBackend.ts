// A back end that answers at the transport level, so the page's own code runs unchanged above it.
import { setTransport, type Transport } from '../src/bridge/transport';

type Handler = (args: Record<string, unknown>) => unknown;

export type FakeBackend = {
  calls: { cmd: string; args: Record<string, unknown> }[];
  emit: (event: string, payload: unknown) => void;
  names: () => string[];
};

/** Installs a browser-like transport; a handler that throws rejects with what it threw. */
export function installBackend(handlers: Record<string, Handler>): FakeBackend {
  const calls: FakeBackend['calls'] = [];
  let deliver: ((event: string, payload: unknown) => void) | null = null;
  const t: Transport = {
    kind: 'browser',
    async invoke(cmd, args) {
      const a = (args ?? {}) as Record<string, unknown>;
      calls.push({ cmd, args: a });
      // A back end that holds no queued jobs unless the test says otherwise.
      const h = handlers[cmd] ?? (cmd === 'get_queue_jobs' ? () => [] : undefined);
      if (!h) throw { kind: 'unknown', message: `Unknown error: no command ${cmd}` };
      return h(a);
    },
    async listen(d) {
      deliver = d;
    },
  };
  setTransport(t);
  return {
    calls,
    emit: (event, payload) => deliver?.(event, payload),
    names: () => calls.map((c) => c.cmd),
  };
}
