import { describe, expect, it } from 'vitest';
import { formatDate, formatDateTime, formatDuration, formatEventDate, formatSpeed, localDay } from '../src/bridge/format';
import { expiryFor } from '../src/screens/events/share';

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

  it('formats event dates as day, short month and year, in the user\'s locale', () => {
    expect(formatEventDate('2025-03-05T00:00:00Z', 'en-GB')).toBe('05 Mar 2025');
    expect(formatEventDate(Date.UTC(2025, 2, 5, 12), 'en-GB')).toBe('05 Mar 2025');
    expect(formatEventDate('2025-03-05T00:00:00Z', 'en-US')).toBe('Mar 05, 2025');
    expect(formatEventDate('')).toBe('');
    expect(formatEventDate(null)).toBe('');
    expect(formatEventDate('not a date')).toBe('not a date');
  });
});

// Event dates are stored days and read the same everywhere; instants read as the day where the user is.
describe('days in several time zones', () => {
  it.each([
    // instant, zone, its day there, the event date read from the same text
    ['2025-03-05T00:00:00Z', 'UTC', '2025-03-05', '05 Mar 2025'],
    ['2025-03-05T00:00:00Z', 'America/Los_Angeles', '2025-03-04', '05 Mar 2025'],
    ['2025-03-04T20:00:00Z', 'Asia/Kolkata', '2025-03-05', '04 Mar 2025'],
    ['2025-03-04T20:00:00Z', 'America/New_York', '2025-03-04', '04 Mar 2025'],
  ])('%s in %s is %s', (instant, zone, day, eventDate) => {
    expect(localDay(instant, zone)).toBe(day);
    expect(formatDate(instant, { locale: 'en-GB', timeZone: zone })).toBe(formatEventDate(`${day}T00:00:00Z`, 'en-GB'));
    expect(formatEventDate(instant, 'en-GB')).toBe(eventDate);
  });

  it('writes date and time in one format', () => {
    expect(formatDateTime('2025-03-05T18:30:00Z', { locale: 'en-GB', timeZone: 'Asia/Kolkata' })).toBe('06 Mar 2025, 00:00');
  });

  // Run in every zone the suite runs in: the day picked is the day saved and the day shown again.
  it.each(['2025-03-05', '2025-12-31', '2026-06-30'])('a custom expiry on %s keeps its day through a save', (day) => {
    let shown = day;
    for (let save = 0; save < 3; save++) shown = localDay(expiryFor('custom', shown)!);
    expect(shown).toBe(day);
  });
});
