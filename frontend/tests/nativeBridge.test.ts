// The native transport against a stand-in for the web view's script message handler.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { errorMessage } from '../src/bridge/errors';
import { Channel, Resource, invokeCommand, listen } from '../src/bridge/ipc';
import { pageIpc, setTransport, transport } from '../src/bridge/transport';

type Msg = { id: number; cmd: string; args: Record<string, unknown> };
let posted: Msg[];
let listeners: Map<number, { event: string; handler: number }>;
let nextEventId: number;

// What the native shell does: answer by evaluating reply(), deliver events with runCallback().
function shell(msg: Msg) {
  const ipc = window.__VELDANA_IPC__!;
  switch (msg.cmd) {
    case 'plugin:event|listen': {
      const id = nextEventId++;
      listeners.set(id, { event: msg.args.event as string, handler: msg.args.handler as number });
      return ipc.reply(msg.id, true, id);
    }
    case 'plugin:event|unlisten':
      listeners.delete(msg.args.eventId as number);
      return ipc.reply(msg.id, true, null);
    case 'get_session':
      return ipc.reply(msg.id, true, { user_id: 'a'.repeat(24), username: 'kestrane' });
    case 'fail_object':
      return ipc.reply(msg.id, false, { kind: 'not_found', message: 'Not found: event 1' });
    case 'fail_text':
      return ipc.reply(msg.id, false, 'Command not_a_command not allowed by ACL');
    default:
      return ipc.reply(msg.id, true, null);
  }
}

function emit(event: string, payload: unknown) {
  for (const [id, l] of listeners) if (l.event === event) pageIpc.runCallback(l.handler, { event, id, payload });
}

beforeEach(() => {
  posted = [];
  listeners = new Map();
  nextEventId = 1;
  window.webkit = {
    messageHandlers: {
      veldana: {
        postMessage(text: unknown) {
          const msg = JSON.parse(text as string) as Msg;
          posted.push(msg);
          queueMicrotask(() => shell(msg));
        },
      },
    },
  };
  setTransport(null);
});

afterEach(() => {
  delete window.webkit;
  setTransport(null);
});

describe('native transport', () => {
  it('is chosen when the message handler exists and posts {id, cmd, args} as JSON text', async () => {
    expect(transport().kind).toBe('native');
    await expect(invokeCommand('get_session')).resolves.toMatchObject({ username: 'kestrane' });
    expect(posted[0]).toEqual({ id: expect.any(Number), cmd: 'get_session', args: {} });
  });

  it('passes both rejection shapes to the caller unchanged', async () => {
    const a = await invokeCommand('fail_object').catch((e) => e);
    expect(a).toEqual({ kind: 'not_found', message: 'Not found: event 1' });
    expect(errorMessage(a)).toBe('Not found: event 1');
    const b = await invokeCommand('fail_text').catch((e) => e);
    expect(errorMessage(b)).toBe('Command not_a_command not allowed by ACL');
  });

  it('subscribes through the event plugin and unsubscribes in both places', async () => {
    const got: unknown[] = [];
    const un = await listen('queue-status', (r) => got.push(r));
    const sub = posted.find((m) => m.cmd === 'plugin:event|listen')!;
    expect(sub.args).toEqual({ event: 'queue-status', target: { kind: 'Any' }, handler: expect.any(Number) });
    emit('queue-status', { type: 'queue_paused', kind: 'upload' });
    expect(got).toEqual([{ event: 'queue-status', id: 1, payload: { type: 'queue_paused', kind: 'upload' } }]);
    un();
    emit('queue-status', { type: 'queue_resumed', kind: 'upload' });
    expect(got).toHaveLength(1);
    await new Promise((r) => setTimeout(r, 0));
    expect(posted.at(-1)).toMatchObject({ cmd: 'plugin:event|unlisten', args: { event: 'queue-status', eventId: 1 } });
  });

  it('delivers channel messages by number and frees the channel after the end mark', () => {
    const got: string[] = [];
    const ch = new Channel<string>((m) => got.push(m));
    pageIpc.runCallback(ch.id, { index: 2, end: true });
    pageIpc.runCallback(ch.id, { index: 1, message: 'b' });
    expect(got).toEqual([]);
    pageIpc.runCallback(ch.id, { index: 0, message: 'a' });
    expect(got).toEqual(['a', 'b']);
    pageIpc.runCallback(ch.id, { index: 2, message: 'late' });
    expect(got).toEqual(['a', 'b']);
  });

  it('releases a resource by its id', async () => {
    await new Resource(7).close();
    expect(posted.at(-1)).toMatchObject({ cmd: 'plugin:resources|close', args: { rid: 7 } });
  });
});

describe('useWindowEvent', () => {
  it('removes a subscription that completes after the view has gone', async () => {
    const { renderHook } = await import('@testing-library/react');
    const { useWindowEvent } = await import('../src/bridge/useWindowEvent');
    const got: unknown[] = [];
    const view = renderHook(() => useWindowEvent('face-processing', (p) => got.push(p)));
    view.unmount();
    await new Promise((r) => setTimeout(r, 0));
    expect(posted.map((m) => m.cmd)).toEqual(['plugin:event|listen', 'plugin:event|unlisten']);
    emit('face-processing', { done: 1 });
    expect(got).toEqual([]);
  });
});
