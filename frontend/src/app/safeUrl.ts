// Which addresses the page may load as pictures, and which it may open in a new window.

const OPENABLE = new Set(['http:', 'https:', 'mailto:', 'tel:']);

function protocolOf(url: string): string | null {
  try {
    return new URL(url).protocol;
  } catch {
    return null;
  }
}

/** An address the page may show as an image: http(s), or a picture it made itself (data:image, blob). */
export function loadableImageUrl(value: unknown): string | null {
  if (typeof value !== 'string' || value.trim() === '') return null;
  const p = protocolOf(value);
  if (p === 'http:' || p === 'https:' || p === 'blob:') return value;
  if (p === 'data:' && /^data:image\//i.test(value)) return value;
  return null;
}

/** True for the schemes the page hands to a new window or the system opener. */
export function isOpenableUrl(url: string): boolean {
  const p = protocolOf(url);
  return p !== null && OPENABLE.has(p);
}
