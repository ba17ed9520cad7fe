// Studio name and square logo, with a live preview of a gallery header.
import { useEffect, useRef, useState } from 'react';
import { commands } from '../../bridge/commands';
import { errorMessage } from '../../bridge/errors';
import { queryClient, queryKeys } from '../../bridge/queryClient';
import { Button, Card, Field, Icon, ImageCrop, Input, PageHeader } from '../../ui';

export type Notice = { kind: 'success' | 'error'; msg: string } | null;

const NOTICE_STYLE = {
  success: { icon: 'check', color: 'var(--green-fg)', bg: 'rgba(34,197,94,0.08)', border: 'rgba(34,197,94,0.25)' },
  error: { icon: 'alert', color: 'var(--red-fg)', bg: 'rgba(239,68,68,0.08)', border: 'rgba(239,68,68,0.25)' },
} as const;

export function BrandingNotice({ notice, onClose }: { notice: Exclude<Notice, null>; onClose: () => void }) {
  const s = NOTICE_STYLE[notice.kind];
  return (
    <div
      role={notice.kind === 'error' ? 'alert' : 'status'}
      style={{
        display: 'flex',
        alignItems: 'center',
        gap: 10,
        padding: '10px 14px',
        marginBottom: 16,
        borderRadius: 'var(--r)',
        color: s.color,
        background: s.bg,
        border: `1px solid ${s.border}`,
        fontSize: 13,
      }}
    >
      <Icon name={s.icon} size={16} />
      <span style={{ flex: 1 }}>{notice.msg}</span>
      <button
        type="button"
        aria-label="Close"
        onClick={onClose}
        style={{ background: 'none', border: 'none', color: 'inherit', padding: 0, display: 'flex' }}
      >
        <Icon name="x" size={14} />
      </button>
    </div>
  );
}

/** The upload's name: the crop is always a JPEG, so the picked file's extension gives way to ".jpg". */
export function jpegName(picked: string): string {
  const base = picked.replace(/\.[^./\\]*$/, '');
  return `${base || 'logo'}.jpg`;
}

export const LOAD_FAILED_SAVE = 'Branding could not be loaded; open the page again before saving.';

async function blobBytes(blob: Blob): Promise<number[]> {
  const buffer = await new Response(blob).arrayBuffer();
  return Array.from(new Uint8Array(buffer));
}

export function BrandingPage() {
  const [studioName, setStudioName] = useState('');
  const [savedLogoUrl, setSavedLogoUrl] = useState<string | null>(null);
  const [previewUrl, setPreviewUrl] = useState<string | null>(null);
  const [pendingLogo, setPendingLogo] = useState<Blob | null>(null);
  const [logoFileName, setLogoFileName] = useState('logo.jpg');
  const [cropSource, setCropSource] = useState('');
  const [cropOpen, setCropOpen] = useState(false);
  const [loading, setLoading] = useState(true);
  // A save after a failed load would send empty fields and wipe the stored name and logo.
  const [loadFailed, setLoadFailed] = useState(false);
  const [saving, setSaving] = useState(false);
  const [notice, setNotice] = useState<Notice>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const objectUrls = useRef<string[]>([]);

  useEffect(() => {
    let alive = true;
    commands.get_studio_settings()
      .then((s) => {
        if (!alive) return;
        setStudioName(s?.studio_name || '');
        const url = s?.studio_logo_url ?? null;
        setSavedLogoUrl(url);
        setPreviewUrl(url);
      })
      .catch((e) => {
        if (!alive) return;
        setLoadFailed(true);
        setNotice({ kind: 'error', msg: errorMessage(e, 'Could not load branding') });
      })
      .finally(() => alive && setLoading(false));
    const urls = objectUrls.current;
    return () => {
      alive = false;
      urls.forEach((u) => URL.revokeObjectURL(u));
    };
  }, []);

  const onFilePicked = (file: File | undefined) => {
    if (!file) return;
    setLogoFileName(file.name);
    const reader = new FileReader();
    reader.onload = () => {
      if (typeof reader.result !== 'string') return;
      setCropSource(reader.result);
      setCropOpen(true);
    };
    reader.readAsDataURL(file);
  };

  const onCropped = (blob: Blob) => {
    setCropOpen(false);
    setPendingLogo(blob);
    const url = URL.createObjectURL(blob);
    objectUrls.current.push(url);
    setPreviewUrl(url);
  };

  const save = async () => {
    if (loadFailed) {
      setNotice({ kind: 'error', msg: LOAD_FAILED_SAVE });
      return;
    }
    const name = studioName.trim();
    if (!name) {
      setNotice({ kind: 'error', msg: 'Studio name is required.' });
      return;
    }
    setSaving(true);
    setNotice(null);
    try {
      let logoUrl = savedLogoUrl;
      if (pendingLogo) {
        logoUrl = await commands.upload_studio_logo({
          imageBytes: await blobBytes(pendingLogo),
          filename: jpegName(logoFileName),
        });
      }
      const saved = await commands.save_studio_settings({
        studioName: name,
        studioLogoUrl: logoUrl ?? null,
        primaryColor: null,
      });
      setSavedLogoUrl(saved?.studio_logo_url ?? null);
      setPendingLogo(null);
      setNotice({ kind: 'success', msg: 'Saved.' });
      void queryClient.invalidateQueries({ queryKey: queryKeys.studioSettings() });
    } catch (e) {
      setNotice({ kind: 'error', msg: errorMessage(e, 'Failed to save') });
    } finally {
      setSaving(false);
    }
  };

  const remove = async () => {
    setNotice(null);
    try {
      await commands.delete_studio_logo();
      setSavedLogoUrl(null);
      setPreviewUrl(null);
      setPendingLogo(null);
      setNotice({ kind: 'success', msg: 'Logo removed.' });
      void queryClient.invalidateQueries({ queryKey: queryKeys.studioSettings() });
    } catch (e) {
      setNotice({ kind: 'error', msg: errorMessage(e, 'Failed to remove logo') });
    }
  };

  return (
    <div style={{ paddingBottom: 80, maxWidth: 1280, margin: '0 auto' }}>
      <PageHeader
        title="Branding"
        subtitle="Logo and studio name shown on every gallery and shareable link."
        actions={
          <Button icon="check" onClick={save} loading={saving} disabled={saving || loading || loadFailed}>
            Save changes
          </Button>
        }
      />
      {notice && <BrandingNotice notice={notice} onClose={() => setNotice(null)} />}
      <div style={{ display: 'flex', gap: 16, alignItems: 'flex-start' }}>
        <div style={{ flex: 1, minWidth: 0 }}>
          <Card>
            {loading ? (
              <div style={{ textAlign: 'center', color: 'var(--fg-3)' }}>Loading…</div>
            ) : (
              <div style={{ display: 'flex', flexDirection: 'column', gap: 20 }}>
                <Field label="Studio name" hint="Shown on the client portal and email subject lines.">
                  <Input value={studioName} onChange={setStudioName} placeholder="Kestrane Studio" ariaLabel="Studio name" full />
                </Field>
                <Field label="Studio logo" hint="Square 1:1 image. JPG, PNG or WebP. Used on the gallery hero and emails.">
                  <div style={{ display: 'flex', alignItems: 'center', gap: 12 }}>
                    <div
                      style={{
                        width: 72,
                        height: 72,
                        borderRadius: 12,
                        border: '1px dashed var(--line-2)',
                        background: 'var(--bg-2)',
                        display: 'flex',
                        alignItems: 'center',
                        justifyContent: 'center',
                        overflow: 'hidden',
                        color: 'var(--fg-3)',
                      }}
                    >
                      {previewUrl ? (
                        <img src={previewUrl} alt="Logo" style={{ width: '100%', height: '100%', objectFit: 'cover' }} />
                      ) : (
                        <Icon name="image" size={22} />
                      )}
                    </div>
                    <Button variant="secondary" icon="upload" onClick={() => fileInput.current?.click()}>
                      {previewUrl ? 'Replace logo' : 'Upload logo'}
                    </Button>
                    {previewUrl && (
                      <Button variant="ghost" icon="trash" onClick={remove}>
                        Remove
                      </Button>
                    )}
                    <input
                      ref={fileInput}
                      type="file"
                      accept="image/jpeg,image/png,image/webp"
                      data-testid="logo-file"
                      style={{ display: 'none' }}
                      onChange={(e) => {
                        onFilePicked(e.target.files?.[0]);
                        e.target.value = '';
                      }}
                    />
                  </div>
                </Field>
              </div>
            )}
          </Card>
        </div>
        <div style={{ width: 360, flexShrink: 0 }}>
          <Card>
            <div style={{ fontSize: 12, color: 'var(--fg-3)', marginBottom: 12 }}>Live preview</div>
            <div style={{ border: '1px solid var(--line)', borderRadius: 'var(--r)', overflow: 'hidden', background: 'var(--bg)' }}>
              <div style={{ display: 'flex', alignItems: 'center', gap: 10, padding: 12 }}>
                {previewUrl ? (
                  <img src={previewUrl} alt="" style={{ width: 28, height: 28, borderRadius: 6, objectFit: 'cover' }} />
                ) : (
                  <div style={{ width: 28, height: 28, borderRadius: 6, background: 'var(--sample-logo)' }} />
                )}
                <span data-testid="preview-name" style={{ fontSize: 13, fontWeight: 500 }}>
                  {studioName || 'Studio name'}
                </span>
              </div>
              <div style={{ aspectRatio: '16 / 9', background: 'var(--sample-cover)' }} />
              <div style={{ padding: 12 }}>
                <div style={{ fontSize: 14, fontWeight: 500 }}>Bride & Groom — Sangeet</div>
                <div style={{ fontSize: 12, color: 'var(--fg-3)', fontFamily: 'var(--mono)', marginTop: 4 }}>
                  14 May 2026 · 248 photos
                </div>
              </div>
            </div>
          </Card>
        </div>
      </div>
      {cropOpen && (
        <ImageCrop src={cropSource} aspectRatio={1} title="Crop logo" onCropComplete={onCropped} onCancel={() => setCropOpen(false)} />
      )}
    </div>
  );
}
