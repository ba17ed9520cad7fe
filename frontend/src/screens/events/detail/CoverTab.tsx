// The cover tab: pick pictures, crop a portrait and a landscape cover, save or remove them.
import { useEffect, useRef, useState } from 'react';
import { commands } from '../../../bridge/commands';
import type { EventResponse } from '../../../bridge/queries';
import { errorMessage } from '../../../bridge/errors';
import { loadableImageUrl } from '../../../app/safeUrl';
import { Badge, Button, Card, ConfirmDialog, Icon, ImageCrop, Switch } from '../../../ui';

type Orientation = 'portrait' | 'landscape';
type CoverMembers = { portrait_cover_url?: string | null; landscape_cover_url?: string | null };
type Props = { event: EventResponse; onUploaded: (members: CoverMembers) => void };

export function cropTitle(chained: boolean, orientation: Orientation, portraitPending: boolean): string {
  if (chained) return 'Crop portrait (1 of 2)';
  if (orientation === 'landscape' && portraitPending) return 'Crop landscape (2 of 2)';
  return `Crop ${orientation} cover`;
}

/** Taller than wide crops as portrait; square or wider as landscape. */
export const orientationOfShape = (width: number, height: number): Orientation => (height > width ? 'portrait' : 'landscape');

const readDataUrl = (file: Blob) =>
  new Promise<string>((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result));
    r.onerror = () => reject(r.error);
    r.readAsDataURL(file);
  });

async function shapeOf(dataUrl: string): Promise<Orientation | null> {
  try {
    const img = new Image();
    img.src = dataUrl;
    await img.decode();
    return orientationOfShape(img.naturalWidth, img.naturalHeight);
  } catch {
    return null;
  }
}

const notice = (ok: boolean) =>
  ({
    fontSize: 12,
    color: ok ? 'var(--green-fg)' : 'var(--red-fg)',
    background: ok ? 'rgba(34,197,94,0.08)' : 'rgba(239,68,68,0.08)',
    border: `1px solid ${ok ? 'rgba(34,197,94,0.25)' : 'rgba(239,68,68,0.25)'}`,
    borderRadius: 'var(--r)',
    padding: '8px 10px',
    display: 'flex',
    alignItems: 'center',
    gap: 6,
  }) as const;

const label = {
  fontSize: 12,
  fontFamily: 'var(--mono)',
  textTransform: 'uppercase',
  letterSpacing: '0.06em',
  color: 'var(--fg-2)',
  display: 'flex',
  alignItems: 'center',
  gap: 6,
  marginBottom: 8,
} as const;

export function CoverTab({ event, onUploaded }: Props) {
  const [pending, setPending] = useState<Record<Orientation, Blob | null>>({ portrait: null, landscape: null });
  const [preview, setPreview] = useState<Record<Orientation, string>>({
    portrait: loadableImageUrl(event.portrait_cover_url) ?? '',
    landscape: loadableImageUrl(event.landscape_cover_url) ?? '',
  });
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState<string | null>(null);
  const [confirmRemove, setConfirmRemove] = useState(false);
  const [oneImage, setOneImage] = useState(true);
  const [cropSource, setCropSource] = useState<string | null>(null);
  const [cropOrientation, setCropOrientation] = useState<Orientation | null>(null);
  const [chained, setChained] = useState(false);
  const single = useRef<HTMLInputElement>(null);
  const slots = { portrait: useRef<HTMLInputElement>(null), landscape: useRef<HTMLInputElement>(null) };
  const savedTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const objectUrls = useRef<string[]>([]);

  useEffect(
    () => () => {
      clearTimeout(savedTimer.current);
      objectUrls.current.forEach((u) => URL.revokeObjectURL(u));
    },
    [],
  );

  const showSaved = (text: string) => {
    setSaved(text);
    clearTimeout(savedTimer.current);
    savedTimer.current = setTimeout(() => setSaved(null), 2400);
  };

  const pickSingle = async (file: File | undefined) => {
    if (single.current) single.current.value = '';
    if (!file) return;
    setCropSource(await readDataUrl(file));
    setCropOrientation('portrait');
    setChained(true);
  };

  const pickSlot = async (clicked: Orientation, file: File | undefined) => {
    if (!file) return;
    const url = await readDataUrl(file);
    setCropSource(url);
    setCropOrientation((await shapeOf(url)) ?? clicked);
  };

  const applied = (blob: Blob) => {
    const o = cropOrientation!;
    const url = URL.createObjectURL(blob);
    objectUrls.current.push(url);
    setPending((p) => ({ ...p, [o]: blob }));
    setPreview((p) => ({ ...p, [o]: url }));
    if (chained) {
      setChained(false);
      setCropOrientation('landscape');
      return;
    }
    setCropSource(null);
    setCropOrientation(null);
  };

  const cancelCrop = () => {
    setCropSource(null);
    setCropOrientation(null);
    setChained(false);
  };

  const clearSlot = (o: Orientation) => {
    const input = slots[o].current;
    if (input) input.value = '';
    setPending((p) => ({ ...p, [o]: null }));
    setPreview((p) => ({
      ...p,
      [o]: loadableImageUrl(o === 'portrait' ? event.portrait_cover_url : event.landscape_cover_url) ?? '',
    }));
  };

  // A cover that was saved is reported even when the other one then fails; the failed one stays
  // pending for another try.
  const save = async () => {
    setError(null);
    setSaving(true);
    const report: CoverMembers = {};
    try {
      for (const o of ['portrait', 'landscape'] as const) {
        const blob = pending[o];
        if (!blob) continue;
        const address = await commands.upload_cover_image({
          eventId: event.id,
          imageData: await readDataUrl(new Blob([blob], { type: 'image/jpeg' })),
          orientation: o,
        });
        report[o === 'portrait' ? 'portrait_cover_url' : 'landscape_cover_url'] = address;
        setPending((p) => ({ ...p, [o]: null }));
      }
      showSaved('Cover images saved.');
    } catch (e) {
      setError(errorMessage(e, 'Cover upload failed'));
    } finally {
      if (Object.keys(report).length > 0) onUploaded(report);
      setSaving(false);
    }
  };

  // Each cover is removed on its own: one that could not be is still shown, with the reason.
  const removeCovers = async () => {
    setConfirmRemove(false);
    setError(null);
    const stored = (['portrait', 'landscape'] as const).filter((o) =>
      o === 'portrait' ? event.portrait_cover_url : event.landscape_cover_url,
    );
    const results = await Promise.allSettled(
      stored.map((o) => commands.delete_cover_image({ eventId: event.id, orientation: o })),
    );
    const report: CoverMembers = {};
    results.forEach((r, i) => {
      if (r.status !== 'fulfilled') return;
      const o = stored[i];
      report[o === 'portrait' ? 'portrait_cover_url' : 'landscape_cover_url'] = null;
      setPreview((p) => ({ ...p, [o]: '' }));
      setPending((p) => ({ ...p, [o]: null }));
    });
    if (Object.keys(report).length > 0) onUploaded(report);
    const failed = results.find((r): r is PromiseRejectedResult => r.status === 'rejected');
    if (failed) setError(`Could not remove a cover: ${errorMessage(failed.reason)}`);
    else showSaved('Cover images removed.');
  };

  const hasCover = !!event.portrait_cover_url || !!event.landscape_cover_url;
  const anyPending = !!pending.portrait || !!pending.landscape;

  const box = (o: Orientation) => {
    const img = preview[o];
    const aspect = o === 'portrait' ? '9 / 16' : '16 / 9';
    const inner = img ? (
      <img src={img} alt={`${o} cover`} style={{ width: '100%', height: '100%', objectFit: 'cover', display: 'block' }} />
    ) : null;
    if (oneImage) {
      return (
        <div
          data-testid={`${o}-preview`}
          style={{
            aspectRatio: aspect,
            borderRadius: 'var(--r)',
            overflow: 'hidden',
            border: '1px solid var(--line)',
            background: 'var(--bg-1)',
            display: 'flex',
            alignItems: 'center',
            justifyContent: 'center',
          }}
        >
          {inner ?? <span style={{ fontSize: 11, color: 'var(--fg-3)' }}>Crop preview</span>}
        </div>
      );
    }
    return (
      <div style={{ position: 'relative' }}>
        <button
          type="button"
          data-testid={`${o}-slot`}
          onClick={() => slots[o].current?.click()}
          style={{
            width: '100%',
            aspectRatio: aspect,
            borderRadius: 'var(--r)',
            overflow: 'hidden',
            border: `1px dashed ${img ? 'var(--line-2)' : 'var(--line-3)'}`,
            background: 'var(--bg-1)',
            display: 'flex',
            flexDirection: 'column',
            alignItems: 'center',
            justifyContent: 'center',
            gap: 6,
            padding: 0,
            color: 'var(--fg-3)',
          }}
        >
          {inner ?? (
            <>
              <Icon name="upload" size={16} />
              <span style={{ fontSize: 12 }}>Click to upload</span>
            </>
          )}
        </button>
        {img && (
          <button
            type="button"
            aria-label={`Clear ${o}`}
            onClick={() => clearSlot(o)}
            style={{
              position: 'absolute',
              top: 6,
              right: 6,
              width: 24,
              height: 24,
              borderRadius: 12,
              border: 'none',
              background: 'rgba(0,0,0,0.6)',
              color: 'var(--white)',
              display: 'flex',
              alignItems: 'center',
              justifyContent: 'center',
            }}
          >
            <Icon name="x" size={12} />
          </button>
        )}
        <input
          ref={slots[o]}
          type="file"
          accept="image/*"
          hidden
          data-testid={`${o}-input`}
          onChange={(e) => void pickSlot(o, e.target.files?.[0])}
        />
      </div>
    );
  };

  const column = (o: Orientation) => (
    <div>
      <div style={label}>
        {o === 'portrait' ? 'Portrait · 9:16' : 'Landscape · 16:9'}
        {pending[o] && <Badge kind="blue">Pending</Badge>}
      </div>
      {box(o)}
    </div>
  );

  return (
    <Card>
      <div style={{ display: 'flex', justifyContent: 'space-between', gap: 24, flexWrap: 'wrap' }}>
        <div>
          <div style={{ fontSize: 15, fontWeight: 500 }}>Cover images</div>
          <div style={{ fontSize: 13, color: 'var(--fg-2)', marginTop: 4 }}>
            Required before going live. Portrait shows on phones, landscape on desktops.
          </div>
        </div>
        <div style={{ minWidth: 280 }}>
          <Switch
            checked={oneImage}
            onChange={setOneImage}
            label="One image, auto-crop both"
            hint="Pick a single photo and crop a portrait + landscape from it."
          />
        </div>
      </div>

      <div style={{ display: 'flex', flexDirection: 'column', gap: 16, marginTop: 20 }}>
        {oneImage && (
          <button
            type="button"
            onClick={() => single.current?.click()}
            style={{
              width: '100%',
              display: 'flex',
              alignItems: 'center',
              gap: 14,
              padding: 24,
              border: '1px dashed var(--line-3)',
              background: 'var(--bg)',
              borderRadius: 'var(--r-lg)',
              color: 'var(--fg)',
              textAlign: 'left',
            }}
          >
            <span
              style={{
                width: 36,
                height: 36,
                borderRadius: 8,
                background: 'var(--bg-3)',
                display: 'flex',
                alignItems: 'center',
                justifyContent: 'center',
              }}
            >
              <Icon name="upload" size={16} />
            </span>
            <span>
              <span style={{ display: 'block', fontSize: 14, fontWeight: 500 }}>
                {anyPending ? 'Replace cover image' : 'Upload one cover image'}
              </span>
              <span style={{ display: 'block', fontSize: 12, color: 'var(--fg-3)', marginTop: 2 }}>
                We'll ask you to crop a portrait, then the same image as a landscape.
              </span>
            </span>
          </button>
        )}
        <input
          ref={single}
          type="file"
          accept="image/*"
          hidden
          data-testid="cover-input"
          onChange={(e) => void pickSingle(e.target.files?.[0])}
        />
        <div style={{ display: 'grid', gridTemplateColumns: '180px 1fr', gap: 16, maxWidth: 640 }}>
          {column('portrait')}
          {column('landscape')}
        </div>
        {error && (
          <div role="alert" style={notice(false)}>
            {error}
          </div>
        )}
        {saved && (
          <div role="status" style={notice(true)}>
            <Icon name="check" size={12} /> {saved}
          </div>
        )}
        <div style={{ display: 'flex', justifyContent: 'flex-end', gap: 8 }}>
          {hasCover && (
            <Button variant="ghost" icon="trash" onClick={() => setConfirmRemove(true)}>
              Remove covers
            </Button>
          )}
          <Button icon="upload" loading={saving} disabled={!anyPending || saving} onClick={() => void save()}>
            Save covers
          </Button>
        </div>
      </div>

      <ConfirmDialog
        open={confirmRemove}
        title="Remove the cover images?"
        description="The event cannot go live until both covers are set again."
        confirmLabel="Remove covers"
        variant="danger"
        onConfirm={() => void removeCovers()}
        onCancel={() => setConfirmRemove(false)}
      />
      {cropSource && cropOrientation && (
        <ImageCrop
          key={`${cropOrientation}-${chained}`}
          src={cropSource}
          aspectRatio={cropOrientation === 'portrait' ? 9 / 16 : 16 / 9}
          title={cropTitle(chained, cropOrientation, !!pending.portrait)}
          onCropComplete={applied}
          onCancel={cancelCrop}
        />
      )}
    </Card>
  );
}
