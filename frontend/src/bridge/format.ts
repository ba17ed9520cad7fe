// Formatters shared by every screen.

export function formatSpeed(bytesPerSecond: number): string {
  const k = 1024;
  if (bytesPerSecond < k) return `${Math.round(bytesPerSecond)} B/s`;
  if (bytesPerSecond < k * k) return `${(bytesPerSecond / k).toFixed(1)} KB/s`;
  if (bytesPerSecond < k * k * k) return `${(bytesPerSecond / (k * k)).toFixed(1)} MB/s`;
  return `${(bytesPerSecond / (k * k * k)).toFixed(2)} GB/s`;
}

export function formatDuration(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds) || seconds <= 0) return '—';
  const total = Math.max(1, Math.round(seconds));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  if (h > 0) return `${h}h ${m}m`;
  if (m > 0) return `${m}m ${s}s`;
  return `${s}s`;
}

// One date format and one date-time format, in the user's locale. Event dates are calendar days
// stored at midnight UTC: shown as that day wherever the user is. Instants (published, expiry) are
// shown in the user's own zone.
type When = string | number | Date | null | undefined;
type Where = { locale?: string; timeZone?: string };

const DATE = { day: '2-digit', month: 'short', year: 'numeric' } as const;
const TIME = { hour: '2-digit', minute: '2-digit' } as const;

function instant(value: When): Date | null {
  if (value === null || value === undefined || value === '') return null;
  const d = value instanceof Date ? value : new Date(value);
  return Number.isNaN(d.getTime()) ? null : d;
}

export function formatEventDate(value: When, locale?: string): string {
  const d = instant(value);
  if (!d) return value === null || value === undefined ? '' : String(value);
  return new Intl.DateTimeFormat(locale, { ...DATE, timeZone: 'UTC' }).format(d);
}

/** A "YYYY-MM-DD" day (a report period's) in the one date format. */
export function formatDay(day: string, locale?: string): string {
  return /^\d{4}-\d{2}-\d{2}$/.test(day ?? '') ? formatEventDate(`${day}T00:00:00Z`, locale) : String(day ?? '');
}

/** The day of an instant where the user is. */
export function formatDate(value: When, { locale, timeZone }: Where = {}): string {
  const d = instant(value);
  return d ? new Intl.DateTimeFormat(locale, { ...DATE, timeZone }).format(d) : '';
}

export function formatDateTime(value: When, { locale, timeZone }: Where = {}): string {
  const d = instant(value);
  return d ? new Intl.DateTimeFormat(locale, { ...DATE, ...TIME, timeZone }).format(d) : '';
}

/** "YYYY-MM-DD" of the instant in the user's zone (or `timeZone`): the day the user calls it. */
export function localDay(value: When = new Date(), timeZone?: string): string {
  const d = instant(value) ?? new Date();
  const parts = new Intl.DateTimeFormat('en-CA', { timeZone, year: 'numeric', month: '2-digit', day: '2-digit' }).formatToParts(d);
  const part = (type: string) => parts.find((p) => p.type === type)?.value ?? '';
  return `${part('year')}-${part('month')}-${part('day')}`;
}
