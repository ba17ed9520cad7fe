// Figures of the usage report and the backend statistics as the settings tabs show them.
import { formatDay } from '../../bridge/format';

const GB = 1024 ** 3;

/** n rounded to `digits` places, always printed with them. */
export const fixed = (n: number, digits: number) => (Number.isFinite(n) ? n : 0).toFixed(digits);

const countFormat = new Intl.NumberFormat('en-IN');
/** A count in Indian digit grouping: 1234567 gives "12,34,567". */
export const formatCount = (n: number | null | undefined) => countFormat.format(Number(n) || 0);

/** Image storage: "x.xx GB" from one GB up, else "m.m MB". */
export function formatStorageSize(bytes: number): string {
  const gb = (Number(bytes) || 0) / GB;
  return gb >= 1 ? `${fixed(gb, 2)} GB` : `${fixed(gb * 1024, 1)} MB`;
}

/** Face data: "m.m MB", or "<1 MB" below a thousandth of a GB. */
export function formatFaceSize(bytes: number): string {
  const gb = (Number(bytes) || 0) / GB;
  return gb >= 0.001 ? `${fixed(gb * 1024, 1)} MB` : '<1 MB';
}

/** An amount in the locale's currency format with no decimals: en-IN for INR, else en-US. */
export function formatCurrency(amount: number, currency = 'INR'): string {
  return new Intl.NumberFormat(currency === 'INR' ? 'en-IN' : 'en-US', {
    style: 'currency',
    currency,
    minimumFractionDigits: 0,
    maximumFractionDigits: 0,
  }).format(Number(amount) || 0);
}

/** A report's "YYYY-MM-DD" day in the page's one date format; any other text unchanged. */
export const formatPeriodDate = (text: string, locale?: string): string => formatDay(text, locale);

const BYTE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

/** Bytes with two decimals in the largest unit that keeps the figure at 1 or more. */
export function formatBytes(n: number): string {
  const v = Number(n) || 0;
  if (v <= 0) return '0 B';
  const k = Math.min(BYTE_UNITS.length - 1, Math.max(0, Math.floor(Math.log(v) / Math.log(1024))));
  return `${fixed(v / 1024 ** k, 2)} ${BYTE_UNITS[k]}`;
}

export type Operations = {
  class_a?: number;
  class_b?: number;
  free_per_month?: number;
  free_applied?: number;
  billable?: number;
  available?: boolean;
};

export type OperationsView = {
  label: string;
  /** null: counts unavailable. */
  total: number | null;
  freeBadge: boolean;
  sub: string;
  /** Bar fill in percent and whether it is full; null without a bar. */
  bar: { percent: number; full: boolean } | null;
  line: string | null;
};

/** What the operations card shows for the report's operation counts and cost. */
export function operationsView(ops: Operations, operationsCost: number): OperationsView {
  const a = Number(ops.class_a) || 0;
  const b = Number(ops.class_b) || 0;
  const total = a + b;
  const free = Number(ops.free_per_month) || 0;
  const counts = `${formatCount(a)} writes · ${formatCount(b)} reads`;
  if (!ops.available) {
    return {
      label: free > 0 ? 'Operations' : 'Uploads & downloads',
      total: null,
      freeBadge: false,
      sub: free > 0 ? `${formatCount(free)} included each month · counts unavailable right now` : 'Counts unavailable right now',
      bar: null,
      line: null,
    };
  }
  if (free === 0) {
    return {
      label: 'Uploads & downloads',
      total,
      freeBadge: false,
      sub: `${counts} · ₹${fixed(operationsCost, 2)} this month`,
      bar: null,
      line: null,
    };
  }
  const within = total <= free;
  const percent = Math.min(100, (total / free) * 100);
  return {
    label: 'Operations',
    total,
    freeBadge: within,
    sub: counts,
    bar: { percent, full: percent >= 100 },
    line: within
      ? `${formatCount(free - total)} of ${formatCount(free)} included ops left this month`
      : `${formatCount(Number(ops.free_applied) || 0)} included, ${formatCount(Number(ops.billable) || 0)} billable — ₹${fixed(operationsCost, 2)}`,
  };
}

/** The line under the projected invoice. */
export function invoiceFooter(free: number, fixedCost: number, gstPercent: number): string {
  const fixedPart = `Fixed charges ₹${fixed(fixedCost, 0)}`;
  if (free > 0) {
    const rest = `plus any operations beyond the ${formatCount(free)} included each month.`;
    return fixedCost > 0 ? `${fixedPart} + storage, ${rest}` : `Billed monthly for storage, ${rest}`;
  }
  return fixedCost > 0
    ? `${fixedPart} + image storage + uploads & downloads, plus ${gstPercent}% GST.`
    : `Billed monthly for image storage and uploads & downloads, plus ${gstPercent}% GST.`;
}
