import { describe, expect, it } from 'vitest';
import {
  formatBytes,
  formatCount,
  formatCurrency,
  formatFaceSize,
  formatPeriodDate,
  formatStorageSize,
  invoiceFooter,
  operationsView,
} from '../src/screens/settings/format';
import { parseQueueLimit, queueLimitToApply } from '../src/screens/settings/concurrency';
import { accountPortalUrl } from '../src/screens/settings/portalLinks';
import { portalBase } from '../src/app/links';

const GB = 1024 ** 3;

describe('usage figures', () => {
  it.each([
    [GB, '1.00 GB'],
    [GB - 1, '1024.0 MB'],
    [0, '0.0 MB'],
    [2.5 * GB, '2.50 GB'],
    [1024 * 1024 * 1.25, '1.3 MB'],
  ])('image storage of %d bytes shows %s', (bytes, text) => expect(formatStorageSize(bytes)).toBe(text));

  it.each([
    [1_073_741, '<1 MB'],
    [1_073_742, '1.0 MB'],
    [0, '<1 MB'],
    [5 * 1024 * 1024, '5.0 MB'],
  ])('face data of %d bytes shows %s', (bytes, text) => expect(formatFaceSize(bytes)).toBe(text));

  it.each([
    [123456.7, 'INR', '₹1,23,457'],
    [0, 'INR', '₹0'],
    [99.5, 'INR', '₹100'],
    [1234567, 'USD', '$1,234,567'],
  ])('%d %s shows %s', (amount, currency, text) => expect(formatCurrency(amount, currency)).toBe(text));

  it.each([
    [1234567, '12,34,567'],
    [999, '999'],
    [100000, '1,00,000'],
  ])('count %d shows %s', (n, text) => expect(formatCount(n)).toBe(text));

  it.each([
    ['2026-05-01', '01 May 2026'],
    ['2026-05', '2026-05'],
    ['May 2026', 'May 2026'],
    ['', ''],
  ])('period day %j shows %j', (day, text) => expect(formatPeriodDate(day, 'en-GB')).toBe(text));

  it.each([
    [0, '0 B'],
    [1536, '1.50 KB'],
    [1023, '1023.00 B'],
    [GB, '1.00 GB'],
    [5 * 1024 ** 4, '5.00 TB'],
    [3 * 1024 ** 5, '3072.00 TB'],
  ])('%d bytes show %s', (n, text) => expect(formatBytes(n)).toBe(text));
});

describe('operations card', () => {
  it.each([
    {
      name: 'exactly at the allowance: free badge, nothing left, full amber bar',
      ops: { class_a: 600, class_b: 400, free_per_month: 1000, free_applied: 1000, billable: 0, available: true },
      want: { label: 'Operations', total: 1000, freeBadge: true, bar: { percent: 100, full: true }, line: '0 of 1,000 included ops left this month' },
    },
    {
      name: 'within the allowance',
      ops: { class_a: 100, class_b: 150, free_per_month: 1000, free_applied: 250, billable: 0, available: true },
      want: { total: 250, freeBadge: true, bar: { percent: 25, full: false }, line: '750 of 1,000 included ops left this month', sub: '100 writes · 150 reads' },
    },
    {
      name: 'beyond the allowance',
      ops: { class_a: 150000, class_b: 50000, free_per_month: 100000, free_applied: 100000, billable: 100000, available: true },
      want: { freeBadge: false, bar: { percent: 100, full: true }, line: '1,00,000 included, 1,00,000 billable — ₹12.50' },
    },
    {
      name: 'no allowance',
      ops: { class_a: 3, class_b: 4, free_per_month: 0, available: true },
      want: { label: 'Uploads & downloads', total: 7, bar: null, line: null, sub: '3 writes · 4 reads · ₹12.50 this month' },
    },
    {
      name: 'counts unavailable with an allowance',
      ops: { free_per_month: 1000000, available: false },
      want: { label: 'Operations', total: null, sub: '10,00,000 included each month · counts unavailable right now', bar: null },
    },
    {
      name: 'counts unavailable without one',
      ops: { free_per_month: 0, available: false },
      want: { label: 'Uploads & downloads', total: null, sub: 'Counts unavailable right now' },
    },
  ])('$name', ({ ops, want }) => expect(operationsView(ops, 12.5)).toMatchObject(want));

  it.each([
    [0, 500, 18, 'Fixed charges ₹500 + image storage + uploads & downloads, plus 18% GST.'],
    [0, 0, 18, 'Billed monthly for image storage and uploads & downloads, plus 18% GST.'],
    [1000000, 499.6, 18, 'Fixed charges ₹500 + storage, plus any operations beyond the 10,00,000 included each month.'],
    [1000, 0, 18, 'Billed monthly for storage, plus any operations beyond the 1,000 included each month.'],
  ])('footer for free %d and fixed %d', (free, fixedCost, gst, line) => expect(invoiceFooter(free, fixedCost, gst)).toBe(line));
});

describe('queue limit field', () => {
  it.each([
    ['0', 1],
    ['-3', 1],
    ['40', 20],
    ['17', 17],
    ['8.9', 8],
    ['7x', 7],
    ['abc', null],
    ['', null],
    ['12', 12],
  ])('%j asks for %j', (text, n) => expect(parseQueueLimit(text)).toBe(n));

  it.each([
    // text, limit in force → what leaving the field sends
    ['30', 30, null], // set above the page's range elsewhere: left alone
    [' 30 ', 30, null],
    ['18', 18, null],
    ['19', 18, 19],
    ['40', 18, 20],
    ['18.6', 18, null],
    ['', 18, null],
    ['25', 30, 20],
  ] as const)('%j over %d sends %j', (text, known, n) => expect(queueLimitToApply(text, known)).toBe(n));
});

describe('account links', () => {
  it.each([
    ['https://portal.example/events', '/account/billing', 'https://portal.example/account/billing'],
    ['https://portal.example/events/', '/account', 'https://portal.example/account'],
    ['https://portal.example///', '/account/profile', 'https://portal.example/account/profile'],
    ['https://portal.example/studio/events', '/account', 'https://portal.example/studio/account'],
    ['', '/account', 'https://veldana.app/account'],
  ] as const)('%s gives %s', (setting, path, url) => expect(accountPortalUrl(path, portalBase(setting))).toBe(url));
});
