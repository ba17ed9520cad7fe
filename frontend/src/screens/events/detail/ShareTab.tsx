// The share tab: the link with its QR code, the View All password, the expiry and live counts.
import { useEffect, useRef, useState } from 'react';
import QRCode from 'qrcode';
import { commands } from '../../../bridge/commands';
import type { EventResponse } from '../../../bridge/queries';
import { errorMessage } from '../../../bridge/errors';
import { formatDate, formatDateTime, localDay } from '../../../bridge/format';
import { openInNewWindow } from '../../../bridge/newWindow';
import { useToast } from '../../../app/Toast';
import { Badge, Button, Card, ConfirmDialog, EmptyState, Field, Icon, Input, Stat } from '../../../ui';
import { copyText } from '../clipboard';
import {
  buildShareUrl,
  expiryFor,
  facesProcessedStat,
  formatExpiryStatus,
  slugify,
  useStudioDisplayName,
  type ExpiryChoice,
} from '../share';
import type { EventStats } from './stats';

type Props = { event: EventResponse; stats?: EventStats; onChange: (record: EventResponse) => void };

const MESSAGING_HOST = 'https://wa.me';
const grouped = new Intl.NumberFormat();
const PRESETS: { label: string; choice: ExpiryChoice }[] = [
  { label: 'No expiry', choice: 'none' },
  { label: '7 days', choice: '7' },
  { label: '30 days', choice: '30' },
  { label: '90 days', choice: '90' },
];

/** What the tab says of an event without a live link: taken offline, ready to go live, or lacking covers. */
export function unpublishedText(event: EventResponse): { title: string; description: string } {
  if (event.share_token && event.view_all_token)
    return {
      title: 'Gallery is offline',
      description: 'The public link is switched off. Hit Go live to bring it back — the link stays the same.',
    };
  if (event.portrait_cover_url && event.landscape_cover_url)
    return {
      title: "Event isn't published yet",
      description: 'Hit Go live to generate share links — you can share the QR before uploading any photos.',
    };
  return {
    title: "Event isn't published yet",
    description: 'Add cover images, then hit Go live to generate share links — you can share the QR before uploading any photos.',
  };
}

export const shareMessage = (name: string) => `Check out photos from ${name}!`;

export function mailtoLink(eventName: string, link: string): string {
  return `mailto:?subject=${encodeURIComponent(eventName)}&body=${encodeURIComponent(`${shareMessage(eventName)}\n\n${link}`)}`;
}

export function messagingLink(eventName: string, link: string): string {
  return `${MESSAGING_HOST}/?text=${encodeURIComponent(`${shareMessage(eventName)} ${link}`)}`;
}

const title = { fontSize: 15, fontWeight: 500 } as const;
const sub = { fontSize: 13, color: 'var(--fg-2)', marginTop: 4 } as const;

export function ShareTab({ event: given, stats, onChange }: Props) {
  const [event, setEvent] = useState(given);
  const [copied, setCopied] = useState(false);
  const [copyFailed, setCopyFailed] = useState(false);
  const [regenerating, setRegenerating] = useState(false);
  const [confirmRegen, setConfirmRegen] = useState(false);
  const stored = event.view_all_password ?? '';
  const [password, setPassword] = useState(stored);
  const [showPassword, setShowPassword] = useState(false);
  const [savingPassword, setSavingPassword] = useState(false);
  const initialChoice = (): ExpiryChoice => (event.expires_at ? 'custom' : 'none');
  const [choice, setChoice] = useState<ExpiryChoice>(initialChoice);
  // The expiry is an instant at the end of the user's chosen day: its day is the user's, not UTC's.
  const [customDay, setCustomDay] = useState(event.expires_at ? localDay(event.expires_at) : '');
  const [savingExpiry, setSavingExpiry] = useState(false);
  const canvas = useRef<HTMLCanvasElement>(null);
  const studioName = useStudioDisplayName();
  const toast = useToast();

  useEffect(() => setEvent((e) => ({ ...e, ...given })), [given]);
  useEffect(() => setPassword(stored), [stored]);
  useEffect(() => {
    // A preset that took stays chosen: its instant is no custom date to edit.
    setChoice((c) => (!event.expires_at ? 'none' : c === 'none' ? 'custom' : c));
    setCustomDay(event.expires_at ? localDay(event.expires_at) : '');
  }, [event.expires_at]);

  const published = event.is_published === true && !!event.share_token && !!event.view_all_token;
  const link = published ? buildShareUrl(studioName, event, event.share_token!, event.view_all_token!) : '';

  useEffect(() => {
    if (!link || !canvas.current) return;
    QRCode.toCanvas(canvas.current, link, {
      width: 220,
      margin: 1,
      errorCorrectionLevel: 'M',
      color: { dark: '#000000', light: '#ffffff' },
    }).catch((e: unknown) => console.error('[share] QR render failed', e));
  }, [link, published]);

  const apply = (record: EventResponse) => {
    setEvent((e) => ({ ...e, ...record }));
    onChange(record);
  };

  if (!published) {
    return (
      <Card>
        <EmptyState icon="link" {...unpublishedText(event)} />
      </Card>
    );
  }

  const copyLink = async () => {
    if (await copyText(link)) {
      setCopyFailed(false);
      setCopied(true);
      setTimeout(() => setCopied(false), 1600);
    } else {
      setCopyFailed(true);
      toast.error('Could not copy the link', 'Select the link in the field and copy it by hand.');
    }
  };

  const downloadPng = () => {
    if (!canvas.current) return;
    const a = document.createElement('a');
    a.href = canvas.current.toDataURL('image/png');
    a.download = `${slugify(event.name)}-qr.png`;
    document.body.appendChild(a);
    a.click();
    a.remove();
  };

  const regenerate = async () => {
    setRegenerating(true);
    try {
      apply(await commands.regenerate_share_tokens({ eventId: event.id }));
      toast.success('Links regenerated', 'Old URLs no longer work.');
      setConfirmRegen(false);
    } catch (e) {
      toast.error('Could not regenerate', errorMessage(e));
    } finally {
      setRegenerating(false);
    }
  };

  const savePassword = async (value: string | null, removing: boolean) => {
    setSavingPassword(true);
    try {
      apply(await commands.set_view_all_password({ eventId: event.id, password: value }));
      if (value === null) toast.success('Password removed', 'View All is open to anyone with the link.');
      else toast.success('Password set', 'View All now requires this password.');
    } catch (e) {
      toast.error(removing ? 'Could not remove password' : 'Could not save password', errorMessage(e));
    } finally {
      setSavingPassword(false);
    }
  };

  const saveExpiry = async (c: ExpiryChoice) => {
    const expiresAt = expiryFor(c, customDay);
    const before = choice;
    setChoice(c);
    setSavingExpiry(true);
    try {
      apply(await commands.set_event_expiry({ eventId: event.id, expiresAt }));
      if (expiresAt) toast.success('Expiry set', `Link stops working at ${formatDateTime(expiresAt)}.`);
      else toast.success('Expiry cleared', 'Link will not expire.');
    } catch (e) {
      setChoice(before);
      toast.error('Could not save expiry', errorMessage(e));
    } finally {
      setSavingExpiry(false);
    }
  };

  const trimmed = password.trim();
  const status = formatExpiryStatus(event.expires_at);
  const photos = stats?.photo_count ?? 0;
  const processed = facesProcessedStat(stats);

  return (
    <div style={{ display: 'flex', flexDirection: 'column', gap: 16 }}>
      <Card>
        <div style={{ display: 'flex', justifyContent: 'space-between', gap: 16 }}>
          <div>
            <div style={title}>Share gallery</div>
            <div style={sub}>One link, two buttons on the cover — View Yours (face scan) and View All (password-gated when set).</div>
          </div>
          <Badge kind="live" dot>
            Live
          </Badge>
        </div>
        <div style={{ display: 'flex', flexWrap: 'wrap', gap: 20, marginTop: 16 }}>
          <div style={{ flex: 1, minWidth: 320, display: 'flex', flexDirection: 'column', gap: 12 }}>
            <Field label="Share link" hint="Send this single URL — clients pick View Yours or View All on the cover.">
              <div style={{ display: 'flex', gap: 8 }}>
                <input
                  readOnly
                  aria-label="Share link"
                  value={link}
                  onFocus={(e) => e.currentTarget.select()}
                  style={{
                    flex: 1,
                    minWidth: 0,
                    height: 34,
                    padding: '0 10px',
                    background: 'var(--bg)',
                    color: 'var(--fg)',
                    border: `1px solid ${copyFailed ? 'var(--red-fg)' : 'var(--line-2)'}`,
                    borderRadius: 6,
                    fontFamily: 'var(--mono)',
                    fontSize: 12,
                  }}
                />
                <Button variant="secondary" icon={copied ? 'check' : 'copy'} onClick={() => void copyLink()}>
                  {copied ? 'Copied' : 'Copy'}
                </Button>
                <Button variant="secondary" icon="arrowUpRight" onClick={() => openInNewWindow(link)}>
                  Preview
                </Button>
              </div>
            </Field>
            <div style={{ display: 'flex', gap: 8 }}>
              <Button variant="secondary" icon="mail" onClick={() => openInNewWindow(mailtoLink(event.name, link))}>
                Email
              </Button>
              <Button variant="secondary" icon="arrowUpRight" onClick={() => openInNewWindow(messagingLink(event.name, link))}>
                WhatsApp
              </Button>
              <div style={{ flex: 1 }} />
              <Button variant="ghost" icon="refresh" disabled={regenerating} onClick={() => setConfirmRegen(true)}>
                Regenerate
              </Button>
            </div>
          </div>
          <div
            style={{
              background: 'var(--white)',
              border: '1px solid var(--line)',
              borderRadius: 8,
              padding: 12,
              display: 'flex',
              flexDirection: 'column',
              alignItems: 'center',
              gap: 8,
            }}
          >
            <canvas ref={canvas} width={220} height={220} aria-label="Share link QR code" data-link={link} />
            <Button size="sm" icon="download" onClick={downloadPng} style={{ border: '1px solid var(--line-light)' }}>
              Download PNG
            </Button>
          </div>
        </div>
        <ConfirmDialog
          open={confirmRegen}
          title="Regenerate share link?"
          description="The URL will be replaced with a fresh token. Anyone using the old link will get a 'gallery not found' page. There is no way to undo this."
          confirmLabel={regenerating ? 'Regenerating…' : 'Replace link'}
          variant="danger"
          loading={regenerating}
          onConfirm={() => void regenerate()}
          onCancel={() => setConfirmRegen(false)}
        />
      </Card>

      <Card>
        <div style={{ display: 'flex', alignItems: 'center', gap: 8, ...title }}>
          <Icon name="lock" size={15} /> View All password
        </div>
        <div style={sub}>
          Leave blank for an open gallery. When set, the cover prompts for this password before showing View All.
        </div>
        <div style={{ display: 'flex', alignItems: 'flex-end', gap: 8, marginTop: 14 }}>
          <div style={{ flex: 1 }}>
            <Field label="Password">
              <div style={{ display: 'flex', gap: 8 }}>
                <Input
                  type={showPassword ? 'text' : 'password'}
                  value={password}
                  onChange={setPassword}
                  onKeyDown={(e) => {
                    // Enter saves as the Save button does, when it would.
                    if (e.key !== 'Enter' || savingPassword || trimmed === stored.trim()) return;
                    e.preventDefault();
                    void savePassword(trimmed === '' ? null : trimmed, false);
                  }}
                  placeholder="e.g. priya-arjun-2025"
                />
                <Button variant="ghost" icon={showPassword ? 'eyeOff' : 'eye'} onClick={() => setShowPassword(!showPassword)}>
                  {showPassword ? 'Hide' : 'Show'}
                </Button>
              </div>
            </Field>
          </div>
          <Button
            icon="check"
            loading={savingPassword}
            disabled={savingPassword || trimmed === stored.trim()}
            onClick={() => void savePassword(trimmed === '' ? null : trimmed, false)}
          >
            Save
          </Button>
          {stored !== '' && (
            <Button
              variant="ghost"
              icon="x"
              disabled={savingPassword}
              onClick={() => {
                setPassword('');
                void savePassword(null, true);
              }}
            >
              Remove
            </Button>
          )}
        </div>
        <div style={{ fontSize: 12, color: 'var(--fg-2)', marginTop: 8 }}>
          {stored !== '' ? 'View All is currently password-protected.' : 'View All is open to anyone with the share link.'}
        </div>
      </Card>

      <Card>
        <div style={{ display: 'flex', alignItems: 'center', gap: 8, ...title }}>
          <Icon name="calendar" size={15} /> Link expiry
        </div>
        <div style={sub}>After the expiry date, the cover and gallery both return an "expired" page.</div>
        <div style={{ display: 'flex', flexWrap: 'wrap', alignItems: 'center', gap: 8, marginTop: 14 }}>
          {PRESETS.map((p) => (
            <Button
              key={p.choice}
              size="sm"
              variant={choice === p.choice ? 'primary' : 'secondary'}
              disabled={savingExpiry}
              onClick={() => void saveExpiry(p.choice)}
            >
              {p.label}
            </Button>
          ))}
          <Button
            size="sm"
            variant={choice === 'custom' ? 'primary' : 'secondary'}
            disabled={savingExpiry}
            onClick={() => setChoice('custom')}
          >
            Custom
          </Button>
          {choice === 'custom' && (
            <>
              <input
                type="date"
                aria-label="Expiry date"
                value={customDay}
                onChange={(e) => setCustomDay(e.target.value)}
                style={{
                  height: 30,
                  padding: '0 8px',
                  background: 'var(--bg)',
                  color: 'var(--fg)',
                  border: '1px solid var(--line-2)',
                  borderRadius: 6,
                  colorScheme: 'dark',
                }}
              />
              <Button
                size="sm"
                icon="check"
                loading={savingExpiry}
                disabled={!customDay || savingExpiry}
                onClick={() => void saveExpiry('custom')}
              >
                Save date
              </Button>
            </>
          )}
        </div>
        {status && (
          <div
            data-testid="expiry-status"
            style={{ fontSize: 12, marginTop: 10, color: status.startsWith('Expired') ? 'var(--red-fg)' : 'var(--fg-2)' }}
          >
            {status} · {formatDateTime(event.expires_at)}
          </div>
        )}
      </Card>

      <Card>
        <div style={title}>Live stats</div>
        <div style={sub}>Refreshes every few seconds.</div>
        <div
          style={{ display: 'grid', gridTemplateColumns: 'repeat(auto-fill, minmax(160px, 1fr))', gap: 16, marginTop: 14 }}
        >
          {/* Until the statistics answer the counts are unknown, not 0. */}
          <Stat label="Photos" value={stats ? grouped.format(photos) : '—'} />
          <Stat label="Faces detected" value={stats ? grouped.format(stats.face_count ?? 0) : '—'} />
          <Stat
            label="Faces processed"
            value={stats ? grouped.format(processed.faces) : '—'}
            sub={!stats || processed.percent === null ? undefined : `${processed.percent}% complete`}
          />
          <Stat label="Published" value={event.published_at ? formatDate(event.published_at) : '—'} />
        </div>
      </Card>
    </div>
  );
}
