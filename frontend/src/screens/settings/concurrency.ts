// The range of a queue's worker limit as the page offers it: the queue card's field and the
// Performance sliders alike (the back end takes up to 64).

export const QUEUE_LIMIT_MIN = 1;
export const QUEUE_LIMIT_MAX = 20;

/**
 * The limit a field's text asks for: its leading decimal integer (a fraction cut off) clamped to
 * 1–20, or null when the text starts with no number.
 */
export function parseQueueLimit(text: string): number | null {
  const m = /^\s*([+-]?\d+)/.exec(text);
  if (!m) return null;
  const n = Number.parseInt(m[1], 10);
  if (!Number.isFinite(n)) return null;
  return Math.min(QUEUE_LIMIT_MAX, Math.max(QUEUE_LIMIT_MIN, n));
}

/**
 * What leaving the field sends: nothing while the text still shows the limit in force (a limit
 * above the page's range set elsewhere stays as it is), else the limit the text asks for.
 */
export function queueLimitToApply(text: string, known: number): number | null {
  if (text.trim() === String(known)) return null;
  const n = parseQueueLimit(text);
  return n === known ? null : n;
}
