/**
 * The two ways the page reaches the back end. `invoke` and `listen` (ipc.ts) sit on top of
 * whichever transport is found; nothing else in the page talks to the shell.
 *
 * Page-side interface, installed at load as `window.__VELDANA_IPC__`:
 *   transformCallback(fn, once?) -> id   register a page callback (event handlers, channels)
 *   unregisterCallback(id)
 *   runCallback(id, data)                the shell calls a registered callback
 *   reply(id, ok, value)                 the shell answers an invocation
 *
 * Native transport (WebKitGTK web view), used when `window.webkit.messageHandlers.veldana`
 * exists:
 *   page -> shell  window.webkit.messageHandlers.veldana.postMessage(text), where text is the
 *                  JSON object {"id": <number>, "cmd": <command name>, "args": <JSON object>}.
 *   shell -> page  window.__VELDANA_IPC__.reply(<id>, true, <result>) on success, or
 *                  window.__VELDANA_IPC__.reply(<id>, false, <rejection>) on failure, where the
 *                  rejection is a JSON string or the {kind, message} object.
 *   events         `listen` invokes "plugin:event|listen" with
 *                  {event, target: {kind: "Any"}, handler: <callback id>} and expects the
 *                  numeric event id back; the shell then delivers each event with
 *                  window.__VELDANA_IPC__.runCallback(<handler>, {event, id: <event id>, payload}).
 *                  Unlisten invokes "plugin:event|unlisten" with {event, eventId}.
 *   channels       a Channel argument serializes as the text "__CHANNEL__:<callback id>"; the
 *                  shell sends runCallback(<id>, {index, message}) for each message, numbered
 *                  from 0, and runCallback(<id>, {index, end: true}) once after the last one.
 *
 * Browser bridge (the same assets served on 127.0.0.1), used otherwise:
 *   POST /ipc/{percent-encoded command} with the JSON arguments as body and
 *   `Authorization: Bearer <token>`: 200 and the JSON result, or 400 and the rejection.
 *   GET /events?token=<token> (the header is sent as well): a Server-Sent Events stream with
 *   `event:` the event name and `data:` the JSON payload. Every event reaches the page, which
 *   hands it to its own listeners by name, so listen/unlisten stay in the page here. Channel
 *   messages come as the event "plugin:channel" with data {id, index, message} or
 *   {id, index, end: true}.
 *   The token arrives once in the URL fragment (#token=...); it is kept in sessionStorage so a
 *   reload still has it, and the fragment is removed from the address bar.
 *   File dialogs: the bridge has no desktop, so "plugin:dialog|open" is refused with the kind
 *   "unavailable" (unless the run answers its dialogs from VELDANA_TEST_DIALOG_ANSWERS); the
 *   page then opens a picker of its own, which lists folders with
 *   POST /picker/list {path, extensions} and answers as the desktop's dialog would.
 */

import { openPagePicker } from '../ui/picker/pagePicker';
import type { ListFolder, PickerListing, PickerOptions } from '../ui/picker/FilePicker';
import { isAppError } from './errors';

export type EventRecord = { event: string; id: number; payload: unknown };

/**
 * What happened to the browser bridge's event stream after its first connection:
 * "reconnected" once a lost stream is open again (the events in between are lost, so what they
 * feed must be fetched again); "token-refused" when the bridge no longer knows the page's token,
 * which happens when the program was started again with a new one. The stream then stops.
 */
export type StreamState = 'reconnected' | 'token-refused';

const streamListeners = new Set<(state: StreamState) => void>();

/** Follows the event stream's state; returns the unsubscribe operation. */
export function onEventStream(listener: (state: StreamState) => void): () => void {
  streamListeners.add(listener);
  return () => {
    streamListeners.delete(listener);
  };
}

function reportStream(state: StreamState) {
  for (const l of [...streamListeners]) l(state);
}

export interface Transport {
  readonly kind: 'native' | 'browser';
  invoke(cmd: string, args: unknown): Promise<unknown>;
  /** Starts delivering events by name to `deliver`; resolves once delivery is live. */
  listen?(deliver: (event: string, payload: unknown) => void): Promise<void>;
}

type Callback = (data: unknown) => void;

interface PageIpc {
  transformCallback(fn: Callback, once?: boolean): number;
  unregisterCallback(id: number): void;
  runCallback(id: number, data: unknown): void;
  reply(id: number, ok: boolean, value: unknown): void;
}

const callbacks = new Map<number, { fn: Callback; once: boolean }>();
const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
let nextId = 1;

export const pageIpc: PageIpc = {
  transformCallback(fn, once = false) {
    const id = nextId++;
    callbacks.set(id, { fn, once });
    return id;
  },
  unregisterCallback(id) {
    callbacks.delete(id);
  },
  runCallback(id, data) {
    const cb = callbacks.get(id);
    if (!cb) return;
    if (cb.once) callbacks.delete(id);
    cb.fn(data);
  },
  reply(id, ok, value) {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(value);
    else p.reject(value);
  },
};

declare global {
  interface Window {
    __VELDANA_IPC__?: PageIpc;
    webkit?: { messageHandlers?: Record<string, { postMessage(message: unknown): void }> };
  }
}

if (typeof window !== 'undefined') window.__VELDANA_IPC__ = pageIpc;

export const NATIVE_HANDLER = 'veldana';

export function nativeTransport(
  post: (text: string) => void = (text) => window.webkit!.messageHandlers![NATIVE_HANDLER].postMessage(text),
): Transport {
  return {
    kind: 'native',
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        try {
          post(JSON.stringify({ id, cmd, args }));
        } catch (e) {
          pending.delete(id);
          reject(e);
        }
      });
    },
  };
}

const TOKEN_KEY = 'veldana-bridge-token';

/** Takes the bridge token from the URL fragment (once) or from sessionStorage. */
export function bridgeToken(): string | null {
  if (typeof window === 'undefined') return null;
  const m = /(?:^#|&)token=([^&]*)/.exec(window.location.hash);
  if (m) {
    const token = decodeURIComponent(m[1]);
    try {
      window.sessionStorage.setItem(TOKEN_KEY, token);
    } catch {
      // Without sessionStorage a reload loses the token; this run still works.
    }
    const rest = window.location.hash.replace(/(^#|&)token=[^&]*/, '$1').replace(/^#&?$/, '');
    try {
      window.history.replaceState(null, '', window.location.pathname + window.location.search + rest);
    } catch {
      // Leaving the fragment in place is harmless.
    }
    rememberedToken = token;
    return token;
  }
  if (rememberedToken) return rememberedToken;
  try {
    return window.sessionStorage.getItem(TOKEN_KEY);
  } catch {
    return null;
  }
}
let rememberedToken: string | null = null;

export class BridgeError extends Error {}

async function readBody(res: Response): Promise<unknown> {
  const text = await res.text();
  if (text === '') return null;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

const DIALOG_OPEN = 'plugin:dialog|open';

/** The bridge's refusal of a file dialog for want of a desktop. */
function noDesktopDialog(e: unknown) {
  return isAppError(e) && e.kind === 'unavailable';
}

export function browserTransport(base: string, token: string | null): Transport {
  const auth: Record<string, string> = token ? { Authorization: `Bearer ${token}` } : {};
  let live: Promise<void> | null = null;

  const post = async (path: string, args: unknown) => {
    const res = await fetch(`${base}${path}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', ...auth },
      body: JSON.stringify(args ?? {}),
    });
    const body = await readBody(res);
    if (res.status === 200) return body;
    if (res.status === 400) throw body;
    throw new BridgeError(`Back end unreachable (HTTP ${res.status})`);
  };
  const listFolder: ListFolder = (path, extensions) =>
    post('/picker/list', { path, extensions }) as Promise<PickerListing>;

  return {
    kind: 'browser',
    async invoke(cmd, args) {
      if (cmd !== DIALOG_OPEN) return post(`/ipc/${encodeURIComponent(cmd)}`, args);
      try {
        return await post(`/ipc/${encodeURIComponent(cmd)}`, args);
      } catch (e) {
        if (!noDesktopDialog(e)) throw e;
        const options = ((args as { options?: PickerOptions } | null)?.options ?? {}) as PickerOptions;
        return openPagePicker(options, listFolder);
      }
    },
    listen(deliver) {
      if (!live) {
        live = openEventStream(`${base}/events${token ? `?token=${encodeURIComponent(token)}` : ''}`, auth, deliver);
        live.catch(() => {
          live = null;
        });
      }
      return live;
    },
  };
}

/**
 * Reads the SSE stream with fetch (so it can carry the header, and runs where EventSource is
 * missing). Resolves when the first connection is open; after that it reconnects by itself and
 * reports each reconnection, or stops when its token is refused (see StreamState).
 */
function openEventStream(
  url: string,
  headers: Record<string, string>,
  deliver: (event: string, payload: unknown) => void,
): Promise<void> {
  return new Promise((resolveFirst, rejectFirst) => {
    let first = true;
    let delay = 500;

    const connect = async () => {
      try {
        const res = await fetch(url, { headers: { Accept: 'text/event-stream', ...headers }, cache: 'no-store' });
        if (res.status === 401 && !first) {
          // The token worked before: the program runs again with another one, and retrying
          // cannot succeed.
          reportStream('token-refused');
          return;
        }
        if (res.status !== 200 || !res.body) throw new BridgeError(`Event stream refused (HTTP ${res.status})`);
        if (first) {
          first = false;
          resolveFirst();
        } else {
          reportStream('reconnected');
        }
        delay = 500;
        await pump(res.body, deliver);
      } catch (e) {
        if (first) {
          rejectFirst(e);
          return;
        }
      }
      setTimeout(connect, delay);
      delay = Math.min(delay * 2, 5000);
    };
    void connect();
  });
}

async function pump(body: ReadableStream<Uint8Array>, deliver: (event: string, payload: unknown) => void) {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  let buf = '';
  let name = '';
  let data: string[] = [];
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    buf += decoder.decode(value, { stream: true });
    let nl: number;
    while ((nl = buf.search(/\r\n|\r|\n/)) >= 0) {
      const line = buf.slice(0, nl);
      buf = buf.slice(nl + (buf.startsWith('\r\n', nl) ? 2 : 1));
      if (line === '') {
        if (data.length) {
          const text = data.join('\n');
          let payload: unknown = text;
          try {
            payload = JSON.parse(text);
          } catch {
            // A payload that is not JSON is handed on as text.
          }
          deliver(name || 'message', payload);
        }
        name = '';
        data = [];
        continue;
      }
      if (line.startsWith(':')) continue;
      const colon = line.indexOf(':');
      const field = colon < 0 ? line : line.slice(0, colon);
      let val = colon < 0 ? '' : line.slice(colon + 1);
      if (val.startsWith(' ')) val = val.slice(1);
      if (field === 'event') name = val;
      else if (field === 'data') data.push(val);
    }
  }
}

let current: Transport | null = null;

/** The transport in use: chosen at the first call, replaceable for tests. */
export function transport(): Transport {
  if (!current) {
    current = window.webkit?.messageHandlers?.[NATIVE_HANDLER]
      ? nativeTransport()
      : browserTransport(window.location.origin, bridgeToken());
  }
  return current;
}

export function setTransport(t: Transport | null) {
  current = t;
}
