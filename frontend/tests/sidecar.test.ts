import { beforeEach, describe, expect, it } from 'vitest';
import { resetSidecarState, sidecarPort, sidecarUrl } from '../src/bridge/sidecar';
import { installBackend } from './fakeBackend';

let port: unknown;
let backend: ReturnType<typeof installBackend>;

beforeEach(() => {
  resetSidecarState();
  backend = installBackend({
    get_python_port: () => {
      if (port instanceof Error) throw { kind: 'unavailable', message: 'Service unavailable: python' };
      return port;
    },
  });
});

const portCalls = () => backend.names().filter((n) => n === 'get_python_port').length;

describe('sidecar port', () => {
  it('falls back to 5000 without remembering it', async () => {
    port = new Error();
    await expect(sidecarPort()).resolves.toBe(5000);
    port = null;
    await expect(sidecarPort()).resolves.toBe(5000);
    expect(portCalls()).toBe(2);
  });

  it('shares one request, then follows the status events', async () => {
    port = 5123;
    const [a, b] = await Promise.all([sidecarPort(), sidecarPort()]);
    expect([a, b]).toEqual([5123, 5123]);
    expect(portCalls()).toBe(1);
    await new Promise((r) => setTimeout(r, 0));
    backend.emit('python-server-status', { state: 'running', port: 6001 });
    await expect(sidecarUrl('health')).resolves.toBe('http://127.0.0.1:6001/health');
    await expect(sidecarUrl('/health')).resolves.toBe('http://127.0.0.1:6001/health');
    expect(portCalls()).toBe(1);
    backend.emit('python-server-status', { state: 'stopped' });
    await sidecarPort();
    expect(portCalls()).toBe(2);
  });
});
