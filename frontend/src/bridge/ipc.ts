// The page's only ways to call a command and to follow window events.
import { pageIpc, transport, type EventRecord } from './transport';

export type { EventRecord } from './transport';
export type UnlistenFn = () => void;

/** A command of one of the shell's plugins, "plugin:{plugin}|{command}". */
export type PluginCommand = `plugin:${string}|${string}`;

function send<T>(cmd: string, args: unknown): Promise<T> {
  try {
    return transport().invoke(cmd, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

/**
 * Calls a plugin command; rejects with the rejection exactly as sent. The back end's own commands
 * are called through `commands` of the module `./commands`, whose names, arguments and answers are the table's.
 */
export function invoke<T = unknown>(cmd: PluginCommand, args: Record<string, unknown> = {}): Promise<T> {
  return send<T>(cmd, args);
}

/** The one way to the back end's commands, for the typed calls of the module `./commands`. */
export function invokeCommand<T = unknown>(cmd: string, args: object = {}): Promise<T> {
  return send<T>(cmd, args);
}

// Listeners kept in the page, by event name, for the transport that streams every event.
const local = new Map<string, Map<number, (record: EventRecord) => void>>();
let nextEventId = 1;

function deliver(event: string, payload: unknown) {
  if (event === 'plugin:channel') {
    const m = payload as { id?: unknown } | null;
    if (m && typeof m.id === 'number') pageIpc.runCallback(m.id, m);
    return;
  }
  const handlers = local.get(event);
  if (!handlers) return;
  for (const [id, handler] of [...handlers]) handler({ event, id, payload });
}

/** Subscribes `handler` to the window event `event`; resolves with the unlisten operation. */
export async function listen<T = unknown>(
  event: string,
  handler: (record: { event: string; id: number; payload: T }) => void,
): Promise<UnlistenFn> {
  const t = transport();
  if (t.listen) {
    await t.listen(deliver);
    const id = nextEventId++;
    let handlers = local.get(event);
    if (!handlers) local.set(event, (handlers = new Map()));
    handlers.set(id, handler as (r: EventRecord) => void);
    return () => {
      local.get(event)?.delete(id);
    };
  }
  const callbackId = pageIpc.transformCallback((record) => handler(record as EventRecord & { payload: T }));
  let eventId: number;
  try {
    eventId = await invoke<number>('plugin:event|listen', {
      event,
      target: { kind: 'Any' },
      handler: callbackId,
    });
  } catch (e) {
    pageIpc.unregisterCallback(callbackId);
    throw e;
  }
  return () => {
    pageIpc.unregisterCallback(callbackId);
    invoke('plugin:event|unlisten', { event, eventId }).catch(() => {});
  };
}

/**
 * A stream of messages from a plugin command, passed to it as an argument. Messages are handed
 * on in the order of their numbers; the end mark frees the channel once all before it are done.
 */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;
  private next = 0;
  private waiting = new Map<number, T>();
  private endAt: number | null = null;

  constructor(onmessage: (message: T) => void = () => {}) {
    this.onmessage = onmessage;
    this.id = pageIpc.transformCallback((raw) => this.receive(raw as { index: number; message?: T; end?: boolean }));
  }

  private receive(raw: { index: number; message?: T; end?: boolean }) {
    if (raw.end) this.endAt = raw.index;
    else this.waiting.set(raw.index, raw.message as T);
    while (this.waiting.has(this.next)) {
      const m = this.waiting.get(this.next) as T;
      this.waiting.delete(this.next);
      this.next++;
      this.onmessage(m);
    }
    if (this.endAt !== null && this.next >= this.endAt) pageIpc.unregisterCallback(this.id);
  }

  toJSON() {
    return `__CHANNEL__:${this.id}`;
  }
}

/** A plugin object living in the shell, held by its resource id. */
export class Resource {
  constructor(readonly rid: number) {}

  close(): Promise<void> {
    return invoke<void>('plugin:resources|close', { rid: this.rid });
  }
}
