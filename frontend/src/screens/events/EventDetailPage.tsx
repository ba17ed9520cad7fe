// One event: its header with publishing, and the five tabs it is worked on in.
import { useEffect, useMemo, useState } from 'react';
import { listen } from '../../bridge/ipc';
import { commands } from '../../bridge/commands';
import type { EventResponse } from '../../bridge/queries';
import { formatEventDate } from '../../bridge/format';
import { errorKind, errorMessage } from '../../bridge/errors';
import { countText } from '../../app/plural';
import { useToast } from '../../app/Toast';
import { Alert, Badge, Button, Card, ConfirmDialog, EmptyState, PageHeader, Spinner, Tabs } from '../../ui';
import { copyText } from './clipboard';
import { dropEvent, patchEvent, putEvent, useEventRecord } from './eventRecord';
import { useDeleteEvent } from './mutations';
import { buildShareUrl, useStudioDisplayName } from './share';
import {
  throttleTrailing,
  readActiveTab,
  refreshEvent,
  refreshEventCounts,
  storeActiveTab,
  useEventStats,
  type ActiveTab,
} from './detail/stats';
import { CoverTab } from './detail/CoverTab';
import { ShareTab } from './detail/ShareTab';
import { GalleryTab } from './detail/GalleryTab';
import { PhotoUploader } from './detail/PhotoUploader';
import { FacesTab } from './detail/FacesTab';

type Props = {
  eventId: string;
  /** A record just read (from the list or a create); none after a reload, which reads it afresh. */
  initial?: EventResponse | null;
  initialAt?: number;
  onBack: () => void;
  onEdit?: (event: EventResponse) => void;
};

const TABS: { value: ActiveTab; label: string; icon: string }[] = [
  { value: 'cover', label: 'Cover', icon: 'image' },
  { value: 'upload', label: 'Upload', icon: 'upload' },
  { value: 'gallery', label: 'Gallery', icon: 'grid' },
  { value: 'faces', label: 'Faces', icon: 'users' },
  { value: 'share', label: 'Share', icon: 'link' },
];

/** The open event, or what stands in its place while it is read or when it cannot be. */
export function EventDetailPage({ eventId, initial, initialAt, onBack, onEdit }: Props) {
  const record = useEventRecord(eventId, initial, initialAt);
  const toast = useToast();
  const gone = record.isError && errorKind(record.error) === 'not_found';
  useEffect(() => {
    if (!gone) return;
    toast.warning('Event not found', 'It was deleted or belongs to another account.');
    dropEvent(eventId);
    onBack();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [gone]);
  if (record.data) return <EventDetail event={record.data} onBack={onBack} onEdit={onEdit} />;
  return (
    <div style={{ paddingBottom: 48 }}>
      <PageHeader
        breadcrumbs={[{ label: 'Events', onClick: onBack }]}
        title="Event"
        actions={
          <Button variant="ghost" icon="arrowLeft" onClick={onBack}>
            Back
          </Button>
        }
      />
      {record.isError ? (
        <EmptyState
          icon="alert"
          title="Could not load the event"
          description={errorMessage(record.error)}
          action={
            <Button icon="refresh" onClick={() => void record.refetch()}>
              Retry
            </Button>
          }
        />
      ) : (
        <Card>
          <div style={{ display: 'flex', alignItems: 'center', gap: 10, color: 'var(--fg-2)', fontSize: 13 }}>
            <Spinner /> Loading event…
          </div>
        </Card>
      )}
    </div>
  );
}

/** "59 photos", or a loading mark until the count is known. */
function HeaderCount({ n, noun }: { n: number | null | undefined; noun: string }) {
  if (typeof n === 'number') return <span style={{ fontFamily: 'var(--mono)' }}>{countText(n, noun)}</span>;
  return (
    <span aria-busy="true" title={`Counting ${noun}s…`} style={{ fontFamily: 'var(--mono)', color: 'var(--fg-3)' }}>
      {`… ${noun}s`}
    </span>
  );
}

function EventDetail({ event, onBack, onEdit }: { event: EventResponse; onBack: () => void; onEdit?: (e: EventResponse) => void }) {
  const [tab, setTab] = useState<ActiveTab>(readActiveTab);
  const [publishing, setPublishing] = useState(false);
  const [unpublishing, setUnpublishing] = useState(false);
  const [publishError, setPublishError] = useState<string | null>(null);
  const [confirmUnpublish, setConfirmUnpublish] = useState(false);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const studioName = useStudioDisplayName();
  const stats = useEventStats(event.id);
  const del = useDeleteEvent();
  const toast = useToast();
  const id = event.id;

  const copy = useMemo(
    () => (stats.data ? { ...event, photos_count: stats.data.photo_count, faces_count: stats.data.face_count } : event),
    [event, stats.data],
  );

  const refetchStats = stats.refetch;
  useEffect(() => {
    // The header's counts and the gallery's list move together.
    const refresh = throttleTrailing(() => refreshEventCounts(id), 1500);
    const offs: Array<() => void> = [];
    let gone = false;
    const keep = (p: Promise<() => void>) =>
      p.then((off) => (gone ? off() : offs.push(off))).catch(() => {});
    keep(
      listen<{ event_id?: string; type?: string }>('upload-progress', ({ payload }) => {
        if (payload?.event_id !== id) return;
        if (payload.type !== 'upload_completed' && payload.type !== 'upload_duplicate') return;
        refresh();
      }),
    );
    keep(
      listen<{ event_id?: string; type?: string }>('face-progress', ({ payload }) => {
        if (payload?.event_id !== id) return;
        if (payload.type !== 'face_completed' && payload.type !== 'face_failed') return;
        refresh();
      }),
    );
    return () => {
      gone = true;
      refresh.cancel();
      offs.forEach((off) => off());
    };
  }, [id, refetchStats]);

  const chooseTab = (t: ActiveTab) => {
    setTab(t);
    storeActiveTab(t);
  };


  const publish = async () => {
    const wasPublished = copy.is_published === true;
    setPublishing(true);
    setPublishError(null);
    try {
      const result = await commands.publish_event({ eventId: id });
      const next = { ...copy, ...result, is_published: true, published_at: result.published_at ?? new Date().toISOString() };
      putEvent(next);
      void refetchStats();
      let copied: boolean | null = null;
      let link = '';
      if (result.share_token && result.view_all_token) {
        link = buildShareUrl(studioName, next, result.share_token, result.view_all_token);
        copied = await copyText(link);
      }
      const linkNote =
        copied === false ? `Could not copy the share link; copy it from the Share tab: ${link}` : null;
      if (!wasPublished) toast.success('Event published', linkNote ?? 'Share link copied to clipboard.');
      else toast.success('Gallery updated', linkNote ? `Latest changes are live. ${linkNote}` : 'Latest changes are live.');
      chooseTab('share');
    } catch (e) {
      const text =
        typeof e === 'string' ? e : (e as { message?: unknown })?.message ? String((e as { message: unknown }).message) : 'Failed to publish event.';
      setPublishError(text);
      toast.error('Could not publish', text);
    } finally {
      setPublishing(false);
    }
  };

  const unpublish = async () => {
    setUnpublishing(true);
    try {
      const result = await commands.unpublish_event({ eventId: id });
      putEvent({ ...copy, ...result, is_published: false, is_live: false });
      void refetchStats();
      toast.success('Event unpublished', 'The public gallery is no longer reachable.');
      setConfirmUnpublish(false);
    } catch (e) {
      toast.error('Could not unpublish', errorMessage(e));
    } finally {
      setUnpublishing(false);
    }
  };

  const remove = async () => {
    try {
      await del.mutateAsync(id);
      toast.success('Event deleted', copy.name);
      setConfirmDelete(false);
      onBack();
    } catch (e) {
      toast.error('Could not delete', errorMessage(e));
    }
  };

  const published = copy.is_published === true;
  const bothCovers = !!copy.portrait_cover_url && !!copy.landscape_cover_url;
  const s = stats.data;

  const view = useMemo(() => {
    switch (tab) {
      case 'cover':
        return (
          <CoverTab
            event={copy}
            onUploaded={(members) => {
              patchEvent(id, members);
              refreshEvent(id);
            }}
          />
        );
      case 'upload':
        return (
          <PhotoUploader
            eventId={id}
            onUploadComplete={() => {
              refreshEvent(id);
              void refetchStats();
            }}
          />
        );
      case 'gallery':
        return <GalleryTab eventId={id} />;
      case 'faces':
        return <FacesTab eventId={id} />;
      default:
        return <ShareTab event={copy} stats={s} onChange={putEvent} />;
    }
  }, [tab, copy, id, s, refetchStats]);

  return (
    <div style={{ paddingBottom: 48 }}>
      <PageHeader
        breadcrumbs={[{ label: 'Events', onClick: onBack }, { label: copy.name }]}
        title={copy.name}
        subtitle={
          <span style={{ display: 'inline-flex', gap: 14, alignItems: 'center', flexWrap: 'wrap' }}>
            <span>{formatEventDate(copy.date)}</span>
            <span>·</span>
            <HeaderCount n={s?.photo_count} noun="photo" />
            <span>·</span>
            <HeaderCount n={s?.face_count} noun="face" />
            <Badge kind={published ? 'live' : 'draft'} dot>
              {published ? 'Live' : 'Draft'}
            </Badge>
          </span>
        }
        actions={
          <>
            <Button variant="ghost" icon="arrowLeft" onClick={onBack}>
              Back
            </Button>
            {onEdit && <Button variant="ghost" icon="settings" title="Edit event" onClick={() => onEdit(copy)} />}
            <Button variant="ghost" icon="trash" title="Delete event" onClick={() => setConfirmDelete(true)} />
            {published ? (
              <>
                <Button
                  variant="secondary"
                  icon="refresh"
                  title="Push latest changes to public gallery"
                  loading={publishing}
                  onClick={() => void publish()}
                >
                  Update gallery
                </Button>
                <Button
                  variant="danger"
                  icon="lock"
                  title="Take the public gallery offline"
                  loading={unpublishing}
                  onClick={() => setConfirmUnpublish(true)}
                >
                  Unpublish
                </Button>
              </>
            ) : (
              <Button
                icon="eye"
                title={bothCovers ? 'Publish event to public gallery' : 'Upload both cover images first'}
                disabled={!bothCovers}
                loading={publishing}
                onClick={() => void publish()}
              >
                Go live
              </Button>
            )}
          </>
        }
      />
      {publishError && (
        <Alert style={{ marginBottom: 16 }}>{publishError}</Alert>
      )}
      <Tabs items={TABS} value={tab} onChange={chooseTab} />
      <div style={{ marginTop: 20 }}>{view}</div>
      <ConfirmDialog
        open={confirmUnpublish}
        title="Take this gallery offline?"
        description="The public link will stop working. Re-publish anytime to bring it back — your photos and faces stay intact."
        confirmLabel="Unpublish"
        variant="danger"
        loading={unpublishing}
        onConfirm={() => void unpublish()}
        onCancel={() => setConfirmUnpublish(false)}
      />
      <ConfirmDialog
        open={confirmDelete}
        title={`Delete "${copy.name}"?`}
        description="This deletes the event, every photo, and every detected face. The action cannot be undone."
        confirmLabel="Delete event"
        variant="danger"
        loading={del.isPending}
        onConfirm={() => void remove()}
        onCancel={() => setConfirmDelete(false)}
      />
    </div>
  );
}
