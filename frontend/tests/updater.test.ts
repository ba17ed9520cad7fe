import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { pageIpc } from '../src/bridge/transport';
import { readSnooze, resetUpdater, SNOOZE_MS, updaterStore } from '../src/updater/store';
import { updateCardText } from '../src/updater/texts';
import { installBackend } from './fakeBackend';

type Msg = { event: string; data?: Record<string, unknown> };

function backend(opts: {
  check?: () => unknown;
  snooze?: number | null;
  download?: (send: (m: Msg) => void) => unknown;
  restart?: () => unknown;
}) {
  const stored: Record<string, unknown> = opts.snooze === null || opts.snooze === undefined ? {} : { snoozedUntil: opts.snooze };
  let nextRid = 7;
  const b = installBackend({
    'plugin:updater|check': () => (opts.check ? opts.check() : null),
    'plugin:store|load': () => nextRid++,
    'plugin:store|get': (a) => [stored[a.key as string] ?? null, (a.key as string) in stored],
    'plugin:store|set': (a) => {
      stored[a.key as string] = a.value;
      return null;
    },
    'plugin:store|save': () => null,
    'plugin:resources|close': () => null,
    'plugin:updater|download_and_install': async (a) => {
      const ch = a.onEvent as { id: number };
      let index = 0;
      const send = (m: Msg) => pageIpc.runCallback(ch.id, { index: index++, message: m });
      return opts.download ? opts.download(send) : null;
    },
    'plugin:process|restart': () => (opts.restart ? opts.restart() : null),
  });
  return { ...b, stored };
}

const state = () => updaterStore.getState();
const UPDATE = { version: '3.4.0', rid: 42 };

beforeEach(() => resetUpdater());
afterEach(() => vi.useRealTimers());

describe('updater checks', () => {
  it.each([
    { name: 'manual, newer version', manual: true, check: () => UPDATE, want: { status: 'available', version: '3.4.0' } },
    { name: 'manual, none newer', manual: true, check: () => null, want: { status: 'uptodate', version: null } },
    {
      name: 'manual, failure shown',
      manual: true,
      check: () => {
        throw 'error sending request';
      },
      want: { status: 'error', error: 'error sending request', failedStep: 'check' },
    },
    {
      name: 'automatic, failure quiet',
      manual: false,
      check: () => {
        throw { kind: 'http', message: 'offline' };
      },
      want: { status: 'idle', error: null },
    },
    { name: 'automatic, newer version', manual: false, check: () => UPDATE, want: { status: 'available' } },
  ])('$name', async ({ manual, check, want }) => {
    backend({ check });
    await (manual ? state().checkNow() : state().autoCheck());
    expect(state()).toMatchObject(want);
  });

  it('skips automatic checks while snoozed, while an update waits and while one checks; a manual check still runs', async () => {
    const b = backend({ check: () => UPDATE, snooze: Date.now() + 60_000 });
    await state().autoCheck();
    expect(b.names()).not.toContain('plugin:updater|check');
    expect(state().status).toBe('idle');
    await state().checkNow();
    expect(state().status).toBe('available');
    b.stored.snoozedUntil = 0;
    await state().autoCheck();
    expect(b.names().filter((n) => n === 'plugin:updater|check')).toHaveLength(1);
  });

  it('"Later" writes now + 6 h, releases every store id it loaded, and reads back as the snooze', async () => {
    const b = backend({ check: () => UPDATE });
    await state().checkNow();
    const before = Date.now();
    state().dismiss();
    expect(state().status).toBe('idle');
    expect(state().version).toBe('3.4.0');
    await vi.waitFor(() => expect(b.names()).toContain('plugin:store|save'));
    const until = b.stored.snoozedUntil as number;
    expect(until).toBeGreaterThanOrEqual(before + SNOOZE_MS);
    expect(until).toBeLessThanOrEqual(Date.now() + SNOOZE_MS);
    expect(await readSnooze()).toBe(until);
    await vi.waitFor(() => {
      const loads = b.calls.filter((c) => c.cmd === 'plugin:store|load').length;
      const closes = b.calls.filter((c) => c.cmd === 'plugin:resources|close').length;
      expect(closes).toBe(loads);
    });
  });

  it("an automatic check still reading the snooze when the button is pressed leaves the button's failure shown", async () => {
    let snoozeRead!: () => void;
    const held = new Promise<void>((resolve) => (snoozeRead = resolve));
    const b = installBackend({
      'plugin:store|load': () => 7,
      'plugin:store|get': async () => {
        await held;
        return [null, false];
      },
      'plugin:resources|close': () => null,
      'plugin:updater|check': () => {
        throw 'error sending request';
      },
    });
    const automatic = state().autoCheck();
    await vi.waitFor(() => expect(b.names()).toContain('plugin:store|get'));
    await state().checkNow();
    expect(state()).toMatchObject({ status: 'error', error: 'error sending request' });
    snoozeRead();
    await automatic;
    expect(state()).toMatchObject({ status: 'error', error: 'error sending request', failedStep: 'check' });
    expect(b.names().filter((n) => n === 'plugin:updater|check')).toHaveLength(1);
  });

  it('a store that cannot be read counts as no snooze', async () => {
    const b = installBackend({
      'plugin:store|load': () => {
        throw 'Command plugin:store|load not allowed by ACL';
      },
      'plugin:updater|check': () => UPDATE,
    });
    await state().autoCheck();
    expect(b.names()).toContain('plugin:updater|check');
    expect(state().status).toBe('available');
  });
});

describe('updater install', () => {
  it.each([
    {
      name: 'with a content length',
      messages: [
        { event: 'Started', data: { contentLength: 1000 } },
        { event: 'Progress', data: { chunkLength: 125 } },
        { event: 'Progress', data: { chunkLength: 250 } },
      ],
      want: 38,
    },
    {
      name: 'without a content length',
      messages: [{ event: 'Started', data: {} }, { event: 'Progress', data: { chunkLength: 4096 } }],
      want: null,
    },
    { name: 'finished', messages: [{ event: 'Started', data: {} }, { event: 'Finished' }], want: 100 },
  ])('progress $name', async ({ messages, want }) => {
    let release!: () => void;
    const seen: (number | null)[] = [];
    backend({
      check: () => UPDATE,
      download: (send) =>
        new Promise<null>((resolve) => {
          messages.forEach(send);
          seen.push(state().progress);
          release = () => resolve(null);
        }),
    });
    await state().checkNow();
    const done = state().install();
    await vi.waitFor(() => expect(seen).toHaveLength(1));
    expect(seen[0]).toBe(want);
    expect(state().status).toBe('downloading');
    release();
    await done;
  });

  it('installs once, restarts, and ignores "Later" while it runs', async () => {
    let release!: () => void;
    const b = backend({ check: () => UPDATE, download: () => new Promise((r) => (release = () => r(null))) });
    await state().checkNow();
    const first = state().install();
    const second = state().install();
    state().dismiss();
    await state().checkNow();
    expect(state().status).toBe('downloading');
    await vi.waitFor(() => expect(release).toBeTypeOf('function'));
    release();
    await Promise.all([first, second]);
    expect(b.names().filter((n) => n === 'plugin:updater|download_and_install')).toEqual(['plugin:updater|download_and_install']);
    expect(b.calls.find((c) => c.cmd === 'plugin:updater|download_and_install')?.args.rid).toBe(42);
    expect(b.names().at(-1)).toBe('plugin:process|restart');
    expect(b.names()).not.toContain('plugin:store|set');
  });

  it.each([
    { name: 'download fails', download: () => Promise.reject('signature mismatch'), restart: undefined },
    { name: 'restart fails', download: undefined, restart: () => Promise.reject('signature mismatch') },
  ])('an install whose $name says the install failed and keeps the update', async ({ download, restart }) => {
    backend({ check: () => UPDATE, download, restart });
    await state().checkNow();
    await state().install();
    expect(state()).toMatchObject({ status: 'error', progress: null, error: 'signature mismatch', failedStep: 'install' });
    expect(updateCardText(state())).toBe('Install failed: signature mismatch');
    // Not in flight any more: a check runs, and the pending update can be installed again.
    await state().checkNow();
    expect(state().status).toBe('available');
  });
});

describe('update card texts', () => {
  it.each([
    [{ status: 'checking' }, 'Checking…'],
    [{ status: 'available', version: '3.4.0' }, 'Version 3.4.0 is available. Installing downloads ~1.5 GB and restarts the app — finish or pause any uploads first.'],
    [{ status: 'downloading', progress: null }, 'Downloading… the app will restart when it finishes.'],
    [{ status: 'downloading', progress: 40 }, 'Downloading… 40%. The app will restart when it finishes.'],
    [{ status: 'uptodate' }, 'You are on the latest version.'],
    [{ status: 'error', error: null, failedStep: 'check' }, 'Could not check: unknown error'],
    [{ status: 'idle' }, 'Updates are checked shortly after launch and every 6 hours. Use the button to check now.'],
  ] as const)('%j', (s, text) =>
    expect(updateCardText({ version: null, progress: null, error: null, ...s })).toBe(text),
  );
});
