import { describe, expect, it } from 'vitest';
import { formatDuration, formatEventDate, formatSpeed } from '../src/bridge/format';

describe('formatters', () => {
  it.each([
    [1023, '1023 B/s'],
    [1536, '1.5 KB/s'],
    [5 * 1024 * 1024, '5.0 MB/s'],
    [3 * 1024 ** 3, '3.00 GB/s'],
  ])('formatSpeed(%d)', (v, text) => expect(formatSpeed(v)).toBe(text));

  it.each([
    [0.4, '1s'],
    [59.6, '1m 0s'],
    [3725, '1h 2m'],
    [0, '—'],
    [-3, '—'],
    [Number.NaN, '—'],
    [null, '—'],
  ])('formatDuration(%s)', (v, text) => expect(formatDuration(v as number)).toBe(text));

  it('formats event dates as day, short month and year', () => {
    expect(formatEventDate('2025-03-05T00:00:00Z')).toBe('05 Mar 2025');
    expect(formatEventDate(Date.UTC(2025, 2, 5, 12))).toBe('05 Mar 2025');
    expect(formatEventDate('')).toBe('');
    expect(formatEventDate(null)).toBe('');
    expect(formatEventDate('not a date')).toBe('not a date');
  });
});
