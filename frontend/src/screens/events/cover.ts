// The picture of an event tile: a cover image, or a gradient chosen from the event id.
import { loadableImageUrl } from '../../app/safeUrl';

// The colours are design tokens (styles/index.css), --cover-N-from and --cover-N-to.
export const COVER_GRADIENTS: ReadonlyArray<readonly [string, string]> = [1, 2, 3, 4, 5, 6].map(
  (n) => [`var(--cover-${n}-from)`, `var(--cover-${n}-to)`] as const,
);

/** Index into the gradient table: a 31-multiplier hash of the UTF-16 units, wrapped to 32 bits. */
export function gradientIndex(seed: string): number {
  let h = 0;
  for (let i = 0; i < seed.length; i++) h = (Math.imul(h, 31) + seed.charCodeAt(i)) | 0;
  return Math.abs(h) % COVER_GRADIENTS.length;
}

export function coverGradient(seed: string): string {
  const [from, to] = COVER_GRADIENTS[gradientIndex(seed)];
  return `linear-gradient(135deg, ${from} 0%, ${to} 100%)`;
}

/** The tile's image: landscape cover, else portrait, else a `cover_photo` only when it is a loadable address. */
export function tileImage(event: {
  landscape_cover_url?: unknown;
  portrait_cover_url?: unknown;
  cover_photo?: unknown;
}): string | null {
  return (
    loadableImageUrl(event.landscape_cover_url) ??
    loadableImageUrl(event.portrait_cover_url) ??
    loadableImageUrl(event.cover_photo)
  );
}
