// The browser transport's file dialog: a run without a desktop has the page's own picker answer
// "plugin:dialog|open" as the desktop's dialog would; a run with preset answers, and any other
// refusal, go on as before. Against a small server speaking the bridge's HTTP protocol.
import { cleanup, fireEvent, screen, waitFor } from '@testing-library/react';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { invoke } from '../src/bridge/ipc';
import { browserTransport, setTransport } from '../src/bridge/transport';

const TOKEN = 'tok-picker';
const folders: Record<string, { name: string; kind: 'folder' | 'file'; size?: number; images?: number; folders?: number }[]> = {
  '/home/ana': [
    { name: 'shoot', kind: 'folder', images: 2, folders: 0 },
    { name: 'top.jpg', kind: 'file', size: 2048 },
  ],
  '/home/ana/shoot': [
    { name: 'a.jpg', kind: 'file', size: 10 },
    { name: 'b.jpg', kind: 'file', size: 20 },
  ],
};
// What the server answers to "plugin:dialog|open": the bridge's refusal, or a preset answer.
let dialogAnswer: { status: number; body: unknown } = { status: 400, body: { kind: 'unavailable', message: 'no display' } };
const asked: { path: unknown; extensions: unknown }[] = [];
// While set, listings are answered only once it settles.
let hold: Promise<void> | null = null;
let server: Server;

beforeAll(async () => {
  server = createServer(async (req, res) => {
    let text = '';
    for await (const chunk of req) text += chunk;
    const json = (status: number, v: unknown) =>
      res.writeHead(status, { 'Content-Type': 'application/json' }).end(JSON.stringify(v));
    if (req.headers.authorization !== `Bearer ${TOKEN}`) return res.writeHead(401).end();
    if (req.url === '/picker/list') {
      const { path, extensions } = JSON.parse(text);
      asked.push({ path, extensions });
      if (hold) await hold;
      const at = path ?? '/home/ana';
      if (!folders[at]) return json(400, { kind: 'not_found', message: `No such folder: ${at}` });
      const parent = at === '/' ? null : at.slice(0, at.lastIndexOf('/')) || '/';
      return json(200, { path: at, parent, home: '/home/ana', entries: folders[at], truncated: false });
    }
    if (req.url === `/ipc/${encodeURIComponent('plugin:dialog|open')}`) return json(dialogAnswer.status, dialogAnswer.body);
    return res.writeHead(404).end();
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  setTransport(browserTransport(`http://127.0.0.1:${(server.address() as AddressInfo).port}`, TOKEN));
});

afterAll(async () => {
  setTransport(null);
  await new Promise((r) => server.close(r));
});

afterEach(() => {
  cleanup();
  document.body.innerHTML = '';
  asked.length = 0;
  dialogAnswer = { status: 400, body: { kind: 'unavailable', message: 'no display' } };
});

const open = (options: Record<string, unknown>) => invoke<string | string[] | null>('plugin:dialog|open', { options });
const option = (name: RegExp) => screen.findByRole('option', { name });

describe('the page picker on the browser bridge', () => {
  it('answers a folder pick with a path: the highlighted subfolder, else the open folder', async () => {
    const picked = open({ directory: true, multiple: false });
    fireEvent.click(await option(/^shoot/));
    fireEvent.click(await screen.findByRole('button', { name: /Select “shoot”/ }));
    await expect(picked).resolves.toBe('/home/ana/shoot');
    expect(asked[0]).toEqual({ path: null, extensions: [] });

    const here = open({ directory: true, defaultPath: '/home/ana/shoot' });
    await option(/^a\.jpg/);
    fireEvent.click(screen.getByRole('button', { name: /Select this folder/ }));
    await expect(here).resolves.toBe('/home/ana/shoot');
  });

  it('answers a pick of several files with a list, of one file with a text, and a cancel with null', async () => {
    const many = open({ multiple: true, filters: [{ name: 'Images', extensions: ['jpg', 'png'] }] });
    fireEvent.click(await screen.findByRole('button', { name: 'Open shoot' }));
    fireEvent.click(await option(/^b\.jpg/));
    fireEvent.click(await option(/^a\.jpg/));
    await screen.findByText('2 photos selected · 30 B');
    fireEvent.click(screen.getByRole('button', { name: 'Select' }));
    await expect(many).resolves.toEqual(['/home/ana/shoot/a.jpg', '/home/ana/shoot/b.jpg']);
    expect(asked.at(-1)).toEqual({ path: '/home/ana/shoot', extensions: ['jpg', 'png'] });

    const one = open({ multiple: false });
    fireEvent.doubleClick(await option(/^top\.jpg/));
    await expect(one).resolves.toBe('/home/ana/top.jpg');

    const cancelled = open({ directory: true });
    fireEvent.click(await screen.findByRole('button', { name: 'Cancel' }));
    await expect(cancelled).resolves.toBeNull();
    await waitFor(() => expect(screen.queryByRole('listbox')).toBeNull());
  });

  it('shows a folder that cannot be listed in the picker and stays on the last one', async () => {
    const picked = open({ directory: true });
    const field = await screen.findByLabelText('Folder path');
    await option(/^shoot/);
    fireEvent.change(field, { target: { value: '/nowhere' } });
    fireEvent.click(screen.getByRole('button', { name: 'Go' }));
    expect((await screen.findByRole('alert')).textContent).toBe('No such folder: /nowhere');
    expect(screen.getByRole('option', { name: /^shoot/ })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: /Select this folder/ }));
    await expect(picked).resolves.toBe('/home/ana');
  });

  it('keeps a path typed while the first folder is still being read', async () => {
    let release = () => {};
    hold = new Promise<void>((r) => (release = r));
    const picked = open({ directory: true });
    const field = (await screen.findByLabelText('Folder path')) as HTMLInputElement;
    await waitFor(() => expect(asked).toHaveLength(1));
    fireEvent.change(field, { target: { value: '/nowhere' } });
    hold = null;
    release();
    await option(/^shoot/);
    expect(field.value).toBe('/nowhere');
    fireEvent.click(screen.getByRole('button', { name: 'Go' }));
    expect((await screen.findByRole('alert')).textContent).toBe('No such folder: /nowhere');
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await expect(picked).resolves.toBeNull();
  });

  it('takes a preset answer and passes any other refusal on, opening no picker', async () => {
    dialogAnswer = { status: 200, body: ['/preset/a.jpg'] };
    await expect(open({ multiple: true })).resolves.toEqual(['/preset/a.jpg']);
    dialogAnswer = { status: 400, body: 'Command plugin:dialog|open not allowed by ACL' };
    await expect(open({ directory: true })).rejects.toBe('Command plugin:dialog|open not allowed by ACL');
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(asked).toEqual([]);
  });
});
