// Reading the queue card's concurrency field.

export const QUEUE_LIMIT_MIN = 1;
export const QUEUE_LIMIT_MAX = 16;

/**
 * The limit a field's text asks for: its leading decimal integer (a fraction cut off) clamped to
 * 1–16, or null when the text starts with no number.
 */
export function parseQueueLimit(text: string): number | null {
  const m = /^\s*([+-]?\d+)/.exec(text);
  if (!m) return null;
  const n = Number.parseInt(m[1], 10);
  if (!Number.isFinite(n)) return null;
  return Math.min(QUEUE_LIMIT_MAX, Math.max(QUEUE_LIMIT_MIN, n));
}
