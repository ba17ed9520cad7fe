import { describe, expect, it, vi } from 'vitest';
import {
  slugify,
  buildShareUrl,
  sharePortalBase,
  formatExpiryStatus,
  expiryFor,
  studioDisplayName,
  facesProcessedStat,
} from '../src/screens/events/share';
import { gradientIndex, tileImage } from '../src/screens/events/cover';
import { outputSize, initialFrame, toNatural, usableFrame, nextAngle } from '../src/ui/crop/geometry';
import { folderSummary, visiblePhotos, stepIndex, sizeInMb, tilePicture, viewerPicture, ALL, ROOT, type PhotoRow } from '../src/screens/events/detail/photos';
import { countText } from '../src/app/plural';
import { loadableImageUrl, isOpenableUrl } from '../src/app/safeUrl';
import { canSubmit, todayLocal } from '../src/screens/events/EventFormDialog';
import { filterByStatus, statusCounts } from '../src/screens/events/EventsPage';
import { cropTitle, orientationOfShape } from '../src/screens/events/detail/CoverTab';
import { mailtoLink, messagingLink } from '../src/screens/events/detail/ShareTab';
import type { EventResponse } from '../src/bridge/queries';
import { throttleTrailing } from '../src/screens/events/detail/stats';
import { putEvent } from '../src/screens/events/eventRecord';
import { queryClient, queryKeys } from '../src/bridge/queryClient';

describe('slugify', () => {
  it.each([
    ['Café Lumière', 'cafe-lumiere'],
    ['  -- Hello, World! --  ', 'hello-world'],
    ['Straße 5', 'stra-e-5'],
    ['शादी', 'gallery'],
    ['', 'gallery'],
    [null, 'gallery'],
    ['Ørsted Ålborg', 'rsted-alborg'],
    ['Привет party', 'party'],
    ['ＡＢＣ１２３', 'abc123'],
    ['ﬁne', 'fine'],
    ['My Studio', 'my-studio'],
  ])('%j gives %j', (input, slug) => expect(slugify(input as string | null)).toBe(slug));
});

describe('share link', () => {
  it.each([
    ['https://portal.example', 'https://portal.example'],
    ['https://portal.example/events', 'https://portal.example'],
    ['https://portal.example/events/', 'https://portal.example'],
    ['https://portal.example///', 'https://portal.example'],
    ['https://portal.example/events/x', 'https://portal.example/events/x'],
    ['https://portal.example/events/events', 'https://portal.example/events'],
  ])('the setting %j gives the base %j', (setting, base) => expect(sharePortalBase(setting)).toBe(base));

  it('has a built-in base without a setting', () => {
    expect(sharePortalBase('')).toMatch(/^https:\/\/[^/]+$/);
  });

  it.each([
    ['the stored slug, not the name', { name: 'Summer Party', public_slug: 'summer-party-2' }, 'summer-party-2'],
    ['the slug stored before a rename', { name: 'Renamed Later', public_slug: 'summer-party' }, 'summer-party'],
    ['a stored slug of any letters, escaped', { name: 'Café NOËL', public_slug: 'café-noël' }, 'caf%C3%A9-no%C3%ABl'],
    ['the name when no slug was stored', { name: 'Summer Party' }, 'summer-party'],
  ])('carries the studio slug, %s, and both tokens', (_, event, slug) => {
    const s = 'A'.repeat(22);
    const v = 'b-'.repeat(11);
    expect(buildShareUrl('My Studio', event, s, v, 'https://p.example')).toBe(
      `https://p.example/g/my-studio/${slug}/view/${s}/${v}`,
    );
  });

  it.each([
    ['Kestrane Studio', 'kestrane', 'Kestrane Studio'],
    ['   ', 'kestrane', 'kestrane'],
    ['', 'kestrane', 'kestrane'],
    [undefined, undefined, null],
  ])('studio %j with user %j is shown as %j', (studio, user, shown) => expect(studioDisplayName(studio, user)).toBe(shown));

  it('mails and messages the link with the event name', () => {
    expect(mailtoLink('Party & Co', 'https://x/y')).toBe(
      'mailto:?subject=Party%20%26%20Co&body=Check%20out%20photos%20from%20Party%20%26%20Co!%0A%0Ahttps%3A%2F%2Fx%2Fy',
    );
    expect(messagingLink('P', 'https://x')).toBe('https://wa.me/?text=Check%20out%20photos%20from%20P!%20https%3A%2F%2Fx');
  });
});

describe('expiry', () => {
  const now = Date.UTC(2025, 5, 15, 12, 0, 0);
  const h = 3_600_000;
  it.each([
    [11 * h, 'Expires today'],
    [12 * h, 'Expires in 1 day'],
    [13 * h, 'Expires in 1 day'],
    [3 * 24 * h, 'Expires in 3 days'],
    [-2 * h, 'Expired today'],
    [-12 * h, 'Expired today'],
    [-36 * h, 'Expired 1 day ago'],
    [-37 * h, 'Expired 2 days ago'],
  ])('%d ms away reads %j', (delta, text) => expect(formatExpiryStatus(new Date(now + delta).toISOString(), now)).toBe(text));

  it('is none for no expiry or a bad date', () => {
    expect(formatExpiryStatus(null, now)).toBeNull();
    expect(formatExpiryStatus('not a date', now)).toBeNull();
  });

  it('sends presets from now and a custom day at 23:59:59 local time', () => {
    expect(expiryFor('none', '', now)).toBeNull();
    expect(new Date(expiryFor('7', '', now)!).getTime() - now).toBe(604_800_000);
    const custom = new Date(expiryFor('custom', '2025-12-31', now)!);
    expect([custom.getFullYear(), custom.getMonth(), custom.getDate(), custom.getHours(), custom.getMinutes(), custom.getSeconds()]).toEqual([
      2025, 11, 31, 23, 59, 59,
    ]);
  });
});

describe('event tiles and form', () => {
  it.each([
    ['a', 1],
    ['ab', 3],
    ['000000000000000000000000', 4],
  ])('the seed %j picks gradient %d', (seed, index) => expect(gradientIndex(seed)).toBe(index));

  it.each([
    [{ landscape_cover_url: 'https://c/l.jpg', portrait_cover_url: 'https://c/p.jpg' }, 'https://c/l.jpg'],
    [{ portrait_cover_url: 'https://c/p.jpg' }, 'https://c/p.jpg'],
    [{ cover_photo: '65f0c0ffee0000000000beef' }, null],
    [{ cover_photo: 'javascript:alert(1)' }, null],
    [{ cover_photo: 'https://c/photo.jpg' }, 'https://c/photo.jpg'],
  ])('a tile of %j shows %j', (event, src) => expect(tileImage(event)).toBe(src));

  it('counts and filters by publication only', () => {
    const ev = (id: string, is_published: boolean | null, is_live = false) => ({ id, name: id, date: '2026-01-01T00:00:00Z', is_published, is_live }) as EventResponse;
    const list = [ev('a', true), ev('b', true), ev('c', true), ev('d', false, true), ev('e', null)];
    expect(statusCounts(list)).toEqual({ all: 5, live: 3, draft: 2, archived: 0 });
    expect(filterByStatus(list, 'draft').map((e) => e.id)).toEqual(['d', 'e']);
  });

  it.each([
    ['A', '2025-01-01', true, false],
    ['  A  ', '2025-01-01', true, false],
    ['  AB  ', '2025-01-01', true, true],
    ['AB', '', true, false],
    ['AB', '2025-02-31', false, false],
  ])('name %j, date %j (valid %s) can be sent: %s', (name, date, valid, ok) => expect(canSubmit(name, date, valid, false)).toBe(ok));

  // 23:30 UTC is already the next day in India and still that day in California.
  it.each([
    ['UTC', '2025-03-05'],
    ['Asia/Kolkata', '2025-03-06'],
    ['America/Los_Angeles', '2025-03-05'],
  ])('defaults to the day where the user is: %s', (zone, day) =>
    expect(todayLocal(new Date('2025-03-05T23:30:00.000Z'), zone)).toBe(day));

  it.each([
    [0, 'photo', '0 photos'],
    [1, 'photo', '1 photo'],
    [2, 'face', '2 faces'],
    [1204, 'photo', '1,204 photos'],
  ])('%d %s reads %j', (n, noun, text) => expect(countText(n, noun)).toBe(text));
});

describe('addresses', () => {
  it.each([
    ['https://x/y.jpg', true, true],
    ['http://127.0.0.1:9000/b/k.jpg', true, true],
    ['data:image/jpeg;base64,AAAA', true, false],
    ['data:text/html,<b>', false, false],
    ['javascript:alert(1)', false, false],
    ['mailto:?subject=x', false, true],
    ['tel:+911234', false, true],
    ['file:///etc/passwd', false, false],
    ['65f0c0ffee0000000000beef', false, false],
  ])('%j: image %s, openable %s', (url, image, open) => {
    expect(loadableImageUrl(url) !== null).toBe(image);
    expect(isOpenableUrl(url)).toBe(open);
  });
});

describe('crop', () => {
  it.each([
    [1, 1080, 1080],
    [16 / 9, 1920, 1080],
    [9 / 16, 1080, 1920],
  ])('aspect %f gives %dx%d', (a, w, h) => expect(outputSize(a)).toEqual({ width: w, height: h }));

  it('frames 90 % of the limiting side, centred', () => {
    const p = initialFrame(4000, 3000, 9 / 16);
    expect(p.width).toBeCloseTo(37.97, 2);
    expect(p.height).toBe(90);
    expect(p.x).toBeCloseTo((100 - p.width) / 2, 6);
    const l = initialFrame(1000, 3000, 16 / 9);
    expect(l.width).toBe(90);
    expect(l.height).toBeCloseTo(16.88, 2);
    expect(l.y).toBeCloseTo((100 - l.height) / 2, 6);
  });

  it('scales a displayed frame to natural pixels and refuses empty ones', () => {
    expect(toNatural({ x: 10, y: 20, width: 100, height: 50 }, { width: 400, height: 300 }, { width: 4000, height: 3000 })).toEqual({
      x: 100,
      y: 200,
      width: 1000,
      height: 500,
    });
    expect(usableFrame({ x: 0, y: 0, width: 0, height: 10 })).toBe(false);
    expect(usableFrame({ x: NaN, y: 0, width: 10, height: 10 })).toBe(false);
  });

  it('turns in quarter steps back to 0', () => {
    expect(nextAngle(nextAngle(nextAngle(nextAngle(0))))).toBe(0);
    expect(nextAngle(nextAngle(0))).toBe(180);
  });

  it.each([
    [true, 'portrait', false, 'Crop portrait (1 of 2)'],
    [false, 'landscape', true, 'Crop landscape (2 of 2)'],
    [false, 'landscape', false, 'Crop landscape cover'],
    [false, 'portrait', false, 'Crop portrait cover'],
  ] as const)('chained %s, %s, portrait pending %s: %j', (chained, o, pending, title) =>
    expect(cropTitle(chained, o, pending)).toBe(title),
  );

  it('crops square and wide pictures as landscape, tall ones as portrait', () => {
    expect(orientationOfShape(100, 100)).toBe('landscape');
    expect(orientationOfShape(100, 101)).toBe('portrait');
  });
});

describe('gallery folders', () => {
  const photo = (id: string, folder_name?: string | null, s3_url: string | null = null): PhotoRow => ({
    id,
    event_id: 'e',
    file_name: `${id}.jpg`,
    file_path: `/photos/${id}.jpg`,
    file_size: 0,
    file_hash: '',
    s3_url,
    thumbnail_s3_url: `https://t/${id}.jpg`,
    width: 0,
    height: 0,
    uploaded_at: '',
    processing_status: 'completed',
    face_count: 0,
    folder_name: folder_name ?? null,
  });
  const photos = [photo('1'), photo('2', ''), photo('3', 'b'), photo('4', 'A'), photo('5', 'a'), photo('6', ' a ')];

  it('lists folders trimmed in locale order with the ungrouped count', () => {
    const s = folderSummary(photos);
    expect(s.list).toEqual([
      { name: 'a', count: 2 },
      { name: 'A', count: 1 },
      { name: 'b', count: 1 },
    ]);
    expect(s.rootCount).toBe(2);
  });

  it('shows each tab its photos in the given order', () => {
    expect(visiblePhotos(photos, ALL).map((p) => p.id)).toEqual(['1', '2', '3', '4', '5', '6']);
    expect(visiblePhotos(photos, ROOT).map((p) => p.id)).toEqual(['1', '2']);
    expect(visiblePhotos(photos, 'a').map((p) => p.id)).toEqual(['5', '6']);
  });

  it('wraps the viewer at both ends and writes sizes in MB', () => {
    expect(stepIndex(4, 1, 5)).toBe(0);
    expect(stepIndex(0, -1, 5)).toBe(4);
    expect(sizeInMb(1_572_864)).toBe('1.5 MB');
    expect(tilePicture(photo('7'))).toBe('https://t/7.jpg');
    expect(tilePicture(photo('8', null, 'https://o/8.jpg'))).toBe('https://t/8.jpg');
    expect(tilePicture({ ...photo('9', null, 'https://o/9.tif'), thumbnail_s3_url: null })).toBe('https://o/9.tif');
    expect(viewerPicture(photo('8', null, 'https://o/8.jpg'), false)).toBe('https://o/8.jpg');
    expect(viewerPicture(photo('8', null, 'https://o/8.tif'), true)).toBe('https://t/8.jpg');
  });
});

describe('stats refresh throttle', () => {
  it('runs the first call at once and the last of a burst at the end of the gap, never more often', () => {
    vi.useFakeTimers();
    try {
      let runs = 0;
      const refresh = throttleTrailing(() => runs++, 1500);
      refresh();
      expect(runs).toBe(1);
      for (let i = 0; i < 5; i++) refresh();
      vi.advanceTimersByTime(1499);
      expect(runs).toBe(1);
      vi.advanceTimersByTime(1);
      expect(runs).toBe(2); // the burst's last event is not lost
      vi.advanceTimersByTime(10_000);
      expect(runs).toBe(2);
      refresh();
      refresh.cancel();
      expect(runs).toBe(3); // old enough: at once
      refresh();
      refresh.cancel();
      vi.advanceTimersByTime(10_000);
      expect(runs).toBe(3); // a cancelled trailing run stays cancelled
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('faces processed on the share tab', () => {
  it.each([
    // photo_count, face_count, processed_faces (photos scanned) → faces, percent
    [{ photo_count: 4, face_count: 9, processed_faces: 1 }, 9, 25],
    [{ photo_count: 3, face_count: 0, processed_faces: 3 }, 0, 100],
    [{ photo_count: 0, face_count: 0, processed_faces: 0 }, 0, null],
    [{ photo_count: 2, face_count: 5, processed_faces: 7 }, 5, 100],
    [undefined, 0, null],
  ] as const)('%j shows %d faces at %s%%', (stats, faces, percent) =>
    expect(facesProcessedStat(stats)).toEqual({ faces, percent }));
});

describe('an event command answer in the events list', () => {
  const listed = (id: string, photos_count: number, faces_count: number) =>
    ({ id, name: id, date: '2026-01-01T00:00:00Z', is_published: false, photos_count, people_count: 0, faces_count }) as EventResponse;

  it('takes the answer but keeps the counts the list holds, for that entry only', () => {
    queryClient.clear();
    queryClient.setQueryData(queryKeys.events(), [listed('a', 59, 76), listed('b', 3, 4)]);
    // As publish_event answers: the record counts its stored lists, not its photos.
    putEvent({ ...listed('a', 0, 0), name: 'Renamed', is_published: true });
    expect(queryClient.getQueryData(queryKeys.events())).toEqual([
      { ...listed('a', 59, 76), name: 'Renamed', is_published: true },
      listed('b', 3, 4),
    ]);
    expect(queryClient.getQueryData<EventResponse>(queryKeys.event('a'))?.name).toBe('Renamed');
  });
});
