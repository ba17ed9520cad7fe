import { describe, expect, it } from 'vitest';
import { errorKind, errorMessage, isAppError } from '../src/bridge/errors';
import { loginErrorText } from '../src/stores/auth';

const circular: Record<string, unknown> = {};
circular.self = circular;

describe('errorMessage', () => {
  it.each([
    ['null', null, 'Unknown error'],
    ['undefined', undefined, 'Unknown error'],
    ['a text', 'disk full', 'disk full'],
    ['an empty text', '', 'Unknown error'],
    ['an application error', { kind: 'database', message: 'Database error: down' }, 'Database error: down'],
    ['an application error with an empty message', { kind: 'database', message: '' }, 'Unknown error'],
    ['a script error', new Error('boom'), 'boom'],
    ['an object with only a kind', { kind: 'io' }, 'io'],
    ['an object with a message member', { message: 'm', code: 3 }, 'm'],
    ['an empty object', {}, '{}'],
    ['an object that cannot become JSON', circular, 'Unknown error'],
    ['the number 0', 0, '0'],
    ['false', false, 'false'],
  ])('%s', (_, value, expected) => {
    expect(errorMessage(value)).toBe(expected);
  });

  it('uses the caller fallback', () => {
    expect(errorMessage(null, 'Could not save')).toBe('Could not save');
  });
});

describe('isAppError and errorKind', () => {
  it('needs both kind and message as texts', () => {
    expect(isAppError({ kind: 'x', message: 'y' })).toBe(true);
    expect(isAppError({ kind: 'x' })).toBe(false);
    expect(isAppError({ kind: 1, message: 'y' })).toBe(false);
    expect(isAppError(null)).toBe(false);
    expect(errorKind({ kind: 'forbidden', message: 'Forbidden' })).toBe('forbidden');
    expect(errorKind('forbidden')).toBeUndefined();
  });
});

describe('sign-in error text', () => {
  it.each([
    [{ kind: 'unauthorized', message: 'Unauthorized' }, 'Invalid username or password'],
    [{ kind: 'forbidden', message: 'Forbidden' }, 'Account is deactivated'],
    [{ kind: 'database', message: 'Database error: gone' }, 'Database error: gone'],
    [{ kind: 'database', message: '' }, 'Login failed'],
    [{ kind: 'database' }, 'Login failed'],
    [new Error('socket closed'), 'socket closed'],
    ['plain rejection', 'plain rejection'],
    [42, 'Login failed'],
  ])('%j', (value, expected) => {
    expect(loginErrorText(value)).toBe(expected);
  });
});
