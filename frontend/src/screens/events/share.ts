// The share link of a published event and the texts around it.
import { useAuthStore } from '../../stores/auth';
import { useStudioSettings } from '../../bridge/queries';
import { portalBase } from '../../app/links';

/** Lower-case a-z0-9 words joined by "-"; "gallery" when nothing is left. */
export function slugify(text: string | null | undefined): string {
  if (!text) return 'gallery';
  const s = text
    .toLowerCase()
    .normalize('NFKD')
    .replace(/[\u0300-\u036f]/g, '')
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '');
  return s || 'gallery';
}

export const sharePortalBase = (setting?: string | null) => portalBase(setting);

/**
 * The event's part of its share link: the public slug the back end stored when it was first
 * published, which is what the portal resolves (a second event of one name is stored as "…-2", and
 * a rename after publishing keeps it). An event published before slugs were stored falls back to
 * its name.
 */
export function eventLinkSlug(event: { public_slug?: string | null; name?: string | null }): string {
  return typeof event.public_slug === 'string' ? event.public_slug : slugify(event.name);
}

export function buildShareUrl(
  studioName: string | null | undefined,
  event: { public_slug?: string | null; name?: string | null },
  shareToken: string,
  viewAllToken: string,
  base: string = sharePortalBase(),
): string {
  // The stored slug may hold any Unicode letter or digit.
  const slug = encodeURIComponent(eventLinkSlug(event));
  return `${base}/g/${slugify(studioName)}/${slug}/view/${shareToken}/${viewAllToken}`;
}

/** The studio's name when it has one, else the signed-in user's name. */
export function studioDisplayName(studioName: unknown, username: string | null | undefined): string | null {
  const s = typeof studioName === 'string' ? studioName.trim() : '';
  if (s) return s;
  return username || null;
}

export function useStudioDisplayName(): string | null {
  const settings = useStudioSettings();
  const username = useAuthStore((s) => s.user?.username);
  return studioDisplayName(settings.data?.studio_name, username);
}

const DAY_MS = 86_400_000;

/** "Expires in 3 days", "Expired today", …; null without a valid expiry. */
export function formatExpiryStatus(expiresAt: string | null | undefined, now: number = Date.now()): string | null {
  if (!expiresAt) return null;
  const t = new Date(expiresAt).getTime();
  if (Number.isNaN(t)) return null;
  const d = t - now;
  const n = Math.round(d / DAY_MS);
  const days = (k: number) => `${k} ${k === 1 ? 'day' : 'days'}`;
  if (d <= 0) {
    const a = Math.abs(n);
    return a === 0 ? 'Expired today' : `Expired ${days(a)} ago`;
  }
  return n === 0 ? 'Expires today' : `Expires in ${days(n)}`;
}

export type ExpiryChoice = 'none' | '7' | '30' | '90' | 'custom';

/** The instant an expiry choice stands for, as an ISO text in UTC; null for none. */
export function expiryFor(choice: ExpiryChoice, customDay: string, now: number = Date.now()): string | null {
  if (choice === 'none') return null;
  if (choice === 'custom') {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(customDay);
    if (!m) return null;
    return new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), 23, 59, 59).toISOString();
  }
  return new Date(now + Number(choice) * DAY_MS).toISOString();
}

/**
 * The share tab's "Faces processed": the faces found on the photos scanned so far (all faces are
 * on scanned photos), with the share of the event's photos scanned as its progress. The figures
 * the back end gives are counted apart: `processed_faces` counts photos, `face_count` faces.
 */
export function facesProcessedStat(
  stats: { photo_count?: number; face_count?: number; processed_faces?: number } | null | undefined,
): { faces: number; percent: number | null } {
  const photos = stats?.photo_count ?? 0;
  const scanned = Math.min(stats?.processed_faces ?? 0, photos);
  return { faces: stats?.face_count ?? 0, percent: photos > 0 ? Math.round((scanned / photos) * 100) : null };
}
