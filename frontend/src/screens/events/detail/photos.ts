// The photos of one event: the query, the removal mutation and the folder arithmetic.
import { useMutation, useQuery } from '@tanstack/react-query';
import { commands, type PhotoRow } from '../../../bridge/commands';
import { queryClient, queryKeys } from '../../../bridge/queryClient';
import { refreshEvent, type EventStats } from './stats';

export type { PhotoRow };

export function usePhotos(eventId: string | null | undefined) {
  const q = useQuery({
    queryKey: queryKeys.photos(eventId ?? ''),
    enabled: !!eventId,
    queryFn: async () => {
      try {
        const rows = await commands.get_photos({ eventId: eventId ?? '' });
        console.log(`Fetched ${rows.length} photos for event ${eventId}`);
        return rows;
      } catch (e) {
        console.error('Failed to fetch photos:', e);
        throw e;
      }
    },
  });
  return { ...q, data: q.data ?? ([] as PhotoRow[]) };
}

export function useRemovePhotos() {
  return useMutation({
    mutationFn: async ({ photoIds, eventId }: { photoIds: string[]; eventId: string }) => {
      const deleted = await commands.remove_photos_from_event({ eventId, photoIds });
      return { deleted: Number(deleted) || 0, requested: photoIds.length, eventId };
    },
    // Every count of the event changes with its photos: the header's, the list's and the faces'.
    // The gallery and the statistics drop the removed photos in one update, so no count shows the
    // old figure beside another's new one while they are read again.
    onSuccess: (r, { photoIds }) => {
      const gone = new Set(photoIds);
      let removed = 0;
      let faces = 0;
      queryClient.setQueryData<PhotoRow[]>(queryKeys.photos(r.eventId), (rows) =>
        rows?.filter((p) => {
          if (!gone.has(p.id)) return true;
          removed++;
          faces += p.face_count ?? 0;
          return false;
        }),
      );
      const photosGone = removed || r.deleted;
      queryClient.setQueryData<EventStats>(queryKeys.eventStats(r.eventId), (s) =>
        s && { ...s, photo_count: Math.max(0, s.photo_count - photosGone), face_count: Math.max(0, s.face_count - faces) },
      );
      refreshEvent(r.eventId);
    },
  });
}

export const ALL = '__all__';
export const ROOT = '__root__';

export type FolderSummary = { list: { name: string; count: number }[]; rootCount: number };

export function folderSummary(photos: PhotoRow[]): FolderSummary {
  const counts = new Map<string, number>();
  let rootCount = 0;
  for (const p of photos) {
    const name = (p.folder_name ?? '').trim();
    if (!name) rootCount++;
    else counts.set(name, (counts.get(name) ?? 0) + 1);
  }
  const list = [...counts.entries()].map(([name, count]) => ({ name, count })).sort((a, b) => a.name.localeCompare(b.name));
  return { list, rootCount };
}

/** The photos a folder-bar tab shows, in the back end's order. */
export function visiblePhotos(photos: PhotoRow[], tab: string): PhotoRow[] {
  if (tab === ALL) return photos;
  if (tab === ROOT) return photos.filter((p) => !(p.folder_name ?? '').trim());
  // Folder names are grouped trimmed, so a tab shows its photos whatever blanks they were stored with.
  return photos.filter((p) => (p.folder_name ?? '').trim() === tab);
}

/** The picture a tile shows: the original, else its thumbnail. */
// Tiles show the thumbnail: a JPEG any browser draws (a TIFF original is not) at a fraction of the
// original's bytes. The original only when there is no thumbnail.
export const tilePicture = (p: Pick<PhotoRow, 's3_url' | 'thumbnail_s3_url'>): string | null =>
  p.thumbnail_s3_url || (typeof p.s3_url === 'string' && p.s3_url !== '' ? p.s3_url : null);

/** The viewer's picture: the original, or the thumbnail once the browser could not draw it. */
export const viewerPicture = (p: Pick<PhotoRow, 's3_url' | 'thumbnail_s3_url'>, originalFailed: boolean): string | null =>
  (!originalFailed && p.s3_url) || p.thumbnail_s3_url || null;

/** The position `step` away in a list of `length`, wrapping at both ends. */
export const stepIndex = (position: number, step: number, length: number) => (position + step + length) % length;

export const sizeInMb = (bytes: number) => `${(bytes / 1_048_576).toFixed(1)} MB`;
