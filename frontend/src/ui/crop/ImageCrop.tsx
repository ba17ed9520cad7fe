// The crop dialog: a frame of fixed aspect over a picture, quarter turns, JPEG output at 0.95.
import { useEffect, useRef, useState } from 'react';
import ReactCrop, { type Crop, type PixelCrop } from 'react-image-crop';
import 'react-image-crop/dist/ReactCrop.css';
import { Button } from '../Button';
import { dialogKeys, useBackdropClose, useDialogFocus } from '../dialog';
import { Icon } from '../Icon';
import {
  FRAME_BEFORE_LOAD,
  initialFrame,
  nextAngle,
  outputSize,
  percentToPixels,
  toNatural,
  usableFrame,
  type Angle,
  type Frame,
} from './geometry';

type Props = {
  src: string;
  aspectRatio: number;
  onCropComplete: (image: Blob) => void;
  onCancel: () => void;
  title?: string;
};

/** The picture turned by `angle`, as an address the crop frame lies over. */
async function turned(src: string, angle: Angle): Promise<string> {
  if (angle === 0) return src;
  const img = new Image();
  img.src = src;
  await img.decode();
  const swap = angle === 90 || angle === 270;
  const c = document.createElement('canvas');
  c.width = swap ? img.naturalHeight : img.naturalWidth;
  c.height = swap ? img.naturalWidth : img.naturalHeight;
  const ctx = c.getContext('2d');
  if (!ctx) throw new Error('no drawing surface');
  ctx.translate(c.width / 2, c.height / 2);
  ctx.rotate((angle * Math.PI) / 180);
  ctx.drawImage(img, -img.naturalWidth / 2, -img.naturalHeight / 2);
  return c.toDataURL('image/png');
}

export function ImageCrop({ src, aspectRatio, onCropComplete, onCancel, title = 'Crop image' }: Props) {
  const [crop, setCrop] = useState<Crop>({ unit: '%', ...FRAME_BEFORE_LOAD });
  const [completed, setCompleted] = useState<PixelCrop | null>(null);
  const [angle, setAngle] = useState<Angle>(0);
  const [shown, setShown] = useState(src);
  const box = useRef<HTMLDivElement>(null);
  const backdrop = useBackdropClose(onCancel);
  useDialogFocus(box, true);
  const img = useRef<HTMLImageElement>(null);

  useEffect(() => {
    let live = true;
    turned(src, angle)
      .then((s) => live && setShown(s))
      .catch(() => live && setShown(src));
    return () => {
      live = false;
    };
  }, [src, angle]);

  const reset = () => {
    const el = img.current;
    if (!el || !el.naturalWidth) return;
    setCrop({ unit: '%', ...initialFrame(el.naturalWidth, el.naturalHeight, aspectRatio) });
    setCompleted(null);
  };
  useEffect(reset, [aspectRatio, shown]);

  const apply = async () => {
    console.log('[ImageCrop] Starting crop process...', { crop, completed, angle });
    const el = img.current;
    const fail = () => {
      console.error('[ImageCrop] Failed to generate cropped image');
      window.alert('Failed to crop image. Please try again.');
    };
    if (!el || !el.naturalWidth || !el.width) return fail();
    const frame: Frame | null = completed
      ? completed
      : crop.unit === '%'
        ? percentToPixels(crop, el.width, el.height)
        : crop;
    if (!usableFrame(frame)) return fail();
    const n = toNatural(frame, { width: el.width, height: el.height }, { width: el.naturalWidth, height: el.naturalHeight });
    const size = outputSize(aspectRatio);
    const canvas = document.createElement('canvas');
    canvas.width = size.width;
    canvas.height = size.height;
    const ctx = canvas.getContext('2d');
    if (!ctx) return fail();
    try {
      ctx.imageSmoothingQuality = 'high';
      // JPEG keeps no transparency and the encoder writes transparent pixels black: a logo with a
      // clear background is laid on white, as the light gallery pages show it.
      ctx.fillStyle = '#ffffff';
      ctx.fillRect(0, 0, size.width, size.height);
      ctx.drawImage(el, n.x, n.y, n.width, n.height, 0, 0, size.width, size.height);
    } catch {
      return fail();
    }
    const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, 'image/jpeg', 0.95));
    if (!blob || blob.size === 0) return fail();
    console.log('[ImageCrop] Crop successful, blob size:', blob.size);
    onCropComplete(blob);
  };

  return (
    <div
      {...backdrop}
      style={{
        position: 'fixed',
        inset: 0,
        zIndex: 300,
        background: 'rgba(0,0,0,0.78)',
        backdropFilter: 'blur(4px)',
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'center',
        animation: 'fadeIn 150ms ease',
      }}
    >
      <div
        ref={box}
        role="dialog"
        aria-modal="true"
        aria-label={title}
        tabIndex={-1}
        onKeyDown={dialogKeys(box, onCancel)}
        onClick={(e) => e.stopPropagation()}
        style={{
          width: 960,
          maxWidth: '96vw',
          maxHeight: '92vh',
          display: 'flex',
          flexDirection: 'column',
          background: 'var(--bg-1)',
          border: '1px solid var(--line-2)',
          borderRadius: 'var(--r-lg)',
          boxShadow: '0 30px 80px rgba(0,0,0,0.6)',
          overflow: 'hidden',
        }}
      >
        <div style={{ display: 'flex', justifyContent: 'space-between', padding: '16px 20px', borderBottom: '1px solid var(--line)' }}>
          <div>
            <div style={{ fontSize: 15, fontWeight: 600 }}>{title}</div>
            <div style={{ fontSize: 12, color: 'var(--fg-3)', marginTop: 2 }}>Drag to reposition · resize handles to fine-tune</div>
          </div>
          <button type="button" aria-label="Close" onClick={onCancel} style={{ background: 'none', border: 'none', color: 'var(--fg-3)' }}>
            <Icon name="x" size={18} />
          </button>
        </div>
        <div style={{ background: 'var(--bg)', overflow: 'auto', padding: 16, display: 'flex', justifyContent: 'center' }}>
          <ReactCrop
            crop={crop}
            aspect={aspectRatio}
            keepSelection
            onChange={(pixel) => setCrop(pixel)}
            onComplete={(pixel) => setCompleted(pixel)}
          >
            <img
              ref={img}
              src={shown}
              alt="Crop preview"
              onLoad={reset}
              style={{ maxHeight: '64vh', maxWidth: '100%', display: 'block' }}
            />
          </ReactCrop>
        </div>
        <div style={{ display: 'flex', alignItems: 'center', gap: 8, padding: '12px 20px', borderTop: '1px solid var(--line)' }}>
          <Button variant="secondary" icon="refresh" onClick={() => setAngle(nextAngle(angle))}>
            Rotate 90°
          </Button>
          <div style={{ flex: 1 }} />
          <Button variant="secondary" onClick={onCancel}>
            Cancel
          </Button>
          <Button icon="check" onClick={() => void apply()}>
            Apply crop
          </Button>
        </div>
      </div>
    </div>
  );
}
