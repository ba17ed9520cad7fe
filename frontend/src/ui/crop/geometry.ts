// The crop dialog's numbers: output sizes, the first frame, and frames in the picture's own pixels.

export type Frame = { x: number; y: number; width: number; height: number };

/** Canvas size by aspect: a square logo, a 16:9 landscape, a 9:16 portrait. */
export function outputSize(aspect: number): { width: number; height: number } {
  if (aspect === 1) return { width: 1080, height: 1080 };
  return aspect > 1 ? { width: 1920, height: 1080 } : { width: 1080, height: 1920 };
}

/** The largest centred frame of the aspect spanning 90 % of the picture's limiting side, in percent. */
export function initialFrame(naturalWidth: number, naturalHeight: number, aspect: number): Frame {
  const r = naturalWidth / naturalHeight;
  let width = 90;
  let height = 90;
  if (r > aspect) width = (90 * aspect) / r;
  else height = (90 * r) / aspect;
  return { x: (100 - width) / 2, y: (100 - height) / 2, width, height };
}

export const FRAME_BEFORE_LOAD: Frame = { x: 5, y: 5, width: 90, height: 90 };

/** A frame fit to crop: finite, with a positive size. */
export function usableFrame(f: Frame | null | undefined): f is Frame {
  return (
    !!f &&
    [f.x, f.y, f.width, f.height].every(Number.isFinite) &&
    f.width > 0 &&
    f.height > 0
  );
}

/** Percent of the displayed picture to displayed pixels. */
export function percentToPixels(f: Frame, displayedWidth: number, displayedHeight: number): Frame {
  return {
    x: (f.x / 100) * displayedWidth,
    y: (f.y / 100) * displayedHeight,
    width: (f.width / 100) * displayedWidth,
    height: (f.height / 100) * displayedHeight,
  };
}

/** Displayed pixels to the picture's natural pixels. */
export function toNatural(
  f: Frame,
  displayed: { width: number; height: number },
  natural: { width: number; height: number },
): Frame {
  const sx = natural.width / displayed.width;
  const sy = natural.height / displayed.height;
  return { x: f.x * sx, y: f.y * sy, width: f.width * sx, height: f.height * sy };
}

export type Angle = 0 | 90 | 180 | 270;
export const nextAngle = (a: Angle): Angle => (((a + 90) % 360) as Angle);
