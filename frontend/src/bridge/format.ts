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

// Event dates are calendar days stored at midnight UTC: shown in UTC, so they do not move a day
// west of Greenwich.
const eventDate = new Intl.DateTimeFormat('en-GB', {
  day: '2-digit',
  month: 'short',
  year: 'numeric',
  timeZone: 'UTC',
});

export function formatEventDate(value: string | number | null | undefined): string {
  if (value === null || value === undefined || value === '') return '';
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return String(value);
  return eventDate.format(d);
}
