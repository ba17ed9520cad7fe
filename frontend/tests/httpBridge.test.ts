// @vitest-environment node
// The browser transport against a small bridge server speaking the same HTTP protocol.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { errorMessage } from '../src/bridge/errors';
import { Channel, invokeCommand, listen } from '../src/bridge/ipc';
import { queryClient } from '../src/bridge/queryClient';
import { browserTransport, onEventStream, setTransport, type StreamState } from '../src/bridge/transport';
import { loginErrorText } from '../src/stores/auth';
import { useBridgeStatus } from '../src/stores/bridgeStatus';
import { useQueueStore } from '../src/stores/queue';

let TOKEN = 'tok-123';
let server: Server;
let base: string;
const streams = new Set<ServerResponse>();
const seen: { cmd: string; body: unknown; auth?: string }[] = [];

function send(event: string, data: unknown) {
  for (const s of streams) s.write(`event: ${event}\ndata: ${JSON.stringify(data)}\n\n`);
}

async function body(req: IncomingMessage): Promise<string> {
  let text = '';
  for await (const chunk of req) text += chunk;
  return text;
}

beforeAll(async () => {
  server = createServer(async (req, res) => {
    const url = new URL(req.url ?? '/', 'http://x');
    if (url.pathname === '/events') {
      if (url.searchParams.get('token') !== TOKEN) return res.writeHead(401).end();
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      res.write(': hello\n\n');
      streams.add(res);
      req.on('close', () => streams.delete(res));
      return;
    }
    if (req.headers.authorization !== `Bearer ${TOKEN}`) return res.writeHead(401).end();
    const cmd = decodeURIComponent(url.pathname.replace(/^\/ipc\//, ''));
    const args = JSON.parse((await body(req)) || 'null');
    seen.push({ cmd, body: args });
    const json = (status: number, v: unknown) =>
      res.writeHead(status, { 'Content-Type': 'application/json' }).end(JSON.stringify(v));
    switch (cmd) {
      case 'greet':
        return json(200, `Hello, ${args.name}!`);
      case 'get_session':
        return json(200, null);
      case 'queue_status':
        return json(200, { upload_paused: true, face_paused: false, upload_concurrency: 3, face_concurrency: 2 });
      case 'login':
        return json(400, { kind: 'unauthorized', message: 'Unauthorized' });
      case 'plain_failure':
        return json(400, 'python server not running');
      case 'emit':
        json(200, null);
        send(args.event, args.payload);
        return;
      default:
        return res.writeHead(404).end();
    }
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  setTransport(browserTransport(base, TOKEN));
});

afterAll(async () => {
  for (const s of streams) s.end();
  setTransport(null);
  await new Promise((r) => server.close(r));
});

const until = async (cond: () => boolean, limitMs = 2000) => {
  for (let i = 0; i < limitMs / 10 && !cond(); i++) await new Promise((r) => setTimeout(r, 10));
  expect(cond()).toBe(true);
};

describe('browser bridge transport', () => {
  it('posts the arguments as JSON and resolves with the JSON value', async () => {
    await expect(invokeCommand('greet', { name: 'Ana' })).resolves.toBe('Hello, Ana!');
    await expect(invokeCommand('get_session')).resolves.toBeNull();
    expect(seen.find((s) => s.cmd === 'get_session')?.body).toEqual({});
  });

  it('rejects with the {kind, message} object and with a plain text, both reaching the error texts', async () => {
    const objectRejection = await invokeCommand('login', { username: 'x', password: 'y' }).catch((e) => e);
    expect(objectRejection).toEqual({ kind: 'unauthorized', message: 'Unauthorized' });
    expect(loginErrorText(objectRejection)).toBe('Invalid username or password');
    const textRejection = await invokeCommand('plain_failure').catch((e) => e);
    expect(textRejection).toBe('python server not running');
    expect(errorMessage(textRejection)).toBe('python server not running');
    expect(loginErrorText(textRejection)).toBe('python server not running');
  });

  it('percent-encodes plugin command names in the path', async () => {
    await invokeCommand('plugin:store|get', { key: 'k' }).catch(() => {});
    expect(seen.some((s) => s.cmd === 'plugin:store|get')).toBe(true);
  });

  it('turns a refused request into an error with a readable message', async () => {
    setTransport(browserTransport(base, 'wrong'));
    try {
      const e = await invokeCommand('greet', { name: 'x' }).catch((err) => err);
      expect(errorMessage(e)).toBe('Back end unreachable (HTTP 401)');
      await expect(listen('anything', () => {})).rejects.toThrow(/HTTP 401/);
    } finally {
      setTransport(browserTransport(base, TOKEN));
    }
  });

  it('hands stream events to the listeners of their name until unlistened', async () => {
    const got: unknown[] = [];
    const other: unknown[] = [];
    const un = await listen('queue-heartbeat', (r) => got.push(r.payload));
    await listen('face-progress', (r) => other.push(r.payload));
    await invokeCommand('emit', { event: 'queue-heartbeat', payload: { upload_pending: 2 } });
    await until(() => got.length === 1);
    expect(got[0]).toEqual({ upload_pending: 2 });
    expect(other).toEqual([]);
    un();
    await invokeCommand('emit', { event: 'queue-heartbeat', payload: { upload_pending: 3 } });
    await invokeCommand('emit', { event: 'face-progress', payload: { type: 'face_started' } });
    await until(() => other.length === 1);
    expect(got).toHaveLength(1);
  });

  it('routes channel messages in their order', async () => {
    const got: number[] = [];
    const ch = new Channel<number>((m) => got.push(m));
    expect(JSON.parse(JSON.stringify({ onEvent: ch }))).toEqual({ onEvent: `__CHANNEL__:${ch.id}` });
    await listen('unused', () => {});
    await invokeCommand('emit', { event: 'plugin:channel', payload: { id: ch.id, index: 1, message: 20 } });
    await invokeCommand('emit', { event: 'plugin:channel', payload: { id: ch.id, index: 0, message: 10 } });
    await invokeCommand('emit', { event: 'plugin:channel', payload: { id: ch.id, index: 2, end: true } });
    await until(() => got.length === 2);
    expect(got).toEqual([10, 20]);
  });

  it('after a lost stream reconnects and fetches again what the missed events fed', async () => {
    const states: StreamState[] = [];
    const off = onEventStream((state) => states.push(state));
    const job = (id: string, status: 'running' | 'completed') => ({
      job_id: id,
      kind: 'upload' as const,
      event_id: 'e',
      batch_id: null,
      status,
      attempts: 0,
    });
    await useQueueStore.getState().ensureSubscribed();
    useQueueStore.setState({
      uploadPaused: false,
      jobs: new Map([
        ['stuck', job('stuck', 'running')],
        ['done', job('done', 'completed')],
      ]),
    });
    queryClient.setQueryData(['events'], []);
    expect(queryClient.getQueryState(['events'])?.isInvalidated).toBe(false);

    // The bridge drops a page that fell behind.
    for (const s of streams) s.end();
    await until(() => states.includes('reconnected'), 10000);
    expect(queryClient.getQueryState(['events'])?.isInvalidated).toBe(true);
    await until(() => useQueueStore.getState().uploadPaused);
    expect([...useQueueStore.getState().jobs.keys()]).toEqual(['done']);
    // Events flow again on the new stream.
    const got: unknown[] = [];
    await listen('queue-heartbeat', (r) => got.push(r.payload));
    await invokeCommand('emit', { event: 'queue-heartbeat', payload: { upload_pending: 5 } });
    await until(() => got.length === 1);
    off();
  });

  it('says the program was restarted when its new token refuses the stream, and stops retrying', async () => {
    const states: StreamState[] = [];
    const off = onEventStream((state) => states.push(state));
    expect(useBridgeStatus.getState().restarted).toBe(false);
    TOKEN = 'a-new-token-of-the-restarted-program';
    for (const s of streams) s.end();
    await until(() => useBridgeStatus.getState().restarted, 10000);
    expect(states).toEqual(['token-refused']);
    off();
  });
});
