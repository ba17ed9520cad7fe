// The gallery tab: every photo of the event by folder, selection, moves, deletes and the viewer.
import { useEffect, useMemo, useState } from 'react';
import { errorMessage } from '../../../bridge/errors';
import { countText, plural } from '../../../app/plural';
import { useToast } from '../../../app/Toast';
import { Button, Card, ConfirmDialog, EmptyState, Spinner } from '../../../ui';
import { FolderChoiceDialog } from './FolderChoiceDialog';
import { FolderTab } from './gallery/FolderTab';
import { PhotoTile } from './gallery/PhotoTile';
import { PhotoViewer } from './gallery/PhotoViewer';
import { RenameFolderDialog } from './gallery/RenameFolderDialog';
import { useFolderActions } from './gallery/folderActions';
import { ALL, ROOT, folderSummary, stepIndex, useRemovePhotos, usePhotos, visiblePhotos, type PhotoRow } from './photos';
import { refreshEventCounts } from './stats';

const grouped = new Intl.NumberFormat();

/** The one dialog the tab shows at a time, with what it acts on. */
type Dialog =
  | { kind: 'delete-photo'; photoId: string }
  | { kind: 'delete-selection' }
  | { kind: 'move' }
  | { kind: 'rename-folder'; folder: string }
  | { kind: 'remove-folder'; folder: string }
  | null;

export function GalleryTab({ eventId }: { eventId: string }) {
  const photosQuery = usePhotos(eventId);
  const photos = photosQuery.data;
  const remove = useRemovePhotos();
  const folders = useFolderActions(eventId);
  const toast = useToast();
  const [tab, setTab] = useState(ALL);
  const [selection, setSelection] = useState<Set<string>>(new Set());
  const [viewer, setViewer] = useState<PhotoRow | null>(null);
  const [dialog, setDialog] = useState<Dialog>(null);
  const close = () => setDialog(null);

  // The list is read afresh when the tab shows, and the event's counts with it, so the header
  // never shows a figure the list has moved past.
  useEffect(() => {
    refreshEventCounts(eventId);
  }, [eventId]);

  const summary = useMemo(() => folderSummary(photos), [photos]);
  const visible = useMemo(() => visiblePhotos(photos, tab), [photos, tab]);
  const allSelected = visible.length > 0 && visible.every((p) => selection.has(p.id));

  const chooseTab = (t: string) => {
    setTab(t);
    setSelection(new Set());
  };

  const toggle = (id: string) =>
    setSelection((s) => {
      const next = new Set(s);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  const step = (delta: number) => {
    if (!viewer) return;
    const pos = visible.findIndex((p) => p.id === viewer.id);
    if (pos < 0) return;
    setViewer(visible[stepIndex(pos, delta, visible.length)]);
  };

  const deleteOne = async (photoId: string) => {
    try {
      const r = await remove.mutateAsync({ photoIds: [photoId], eventId });
      if (r.deleted === 0) toast.error('Nothing was deleted', 'The photo may already be gone. Refresh and try again.');
    } catch (e) {
      console.error('Failed to delete photo:', e);
      toast.error('Could not delete photo', errorMessage(e));
    } finally {
      close();
    }
  };

  const deleteSelection = async () => {
    try {
      const r = await remove.mutateAsync({ photoIds: [...selection], eventId });
      setSelection(new Set());
      if (r.deleted === 0) toast.error('Nothing was deleted', 'The photos may already be gone. Refresh and try again.');
      else {
        toast.success(`Deleted ${countText(r.deleted, 'photo')}`);
        const missing = r.requested - r.deleted;
        if (missing > 0) toast.error(`${countText(missing, 'photo')} could not be deleted`);
      }
    } catch (e) {
      console.error('bulk delete failed', e);
      toast.error('Could not delete photos', errorMessage(e));
    } finally {
      close();
    }
  };

  const move = async (folderName: string | null) => {
    if (selection.size === 0) return close();
    try {
      const n = await folders.move.mutateAsync({ photoIds: [...selection], folderName });
      toast.success(folderName === null ? 'Moved to Ungrouped' : `Moved to "${folderName}"`, `${countText(n, 'photo')} updated`);
      close();
      setSelection(new Set());
    } catch (e) {
      toast.error('Could not move', errorMessage(e));
    }
  };

  const rename = async (oldName: string, newName: string) => {
    try {
      const n = await folders.rename.mutateAsync({ oldName, newName });
      toast.success('Folder renamed', `${countText(n, 'photo')} updated`);
      if (tab === oldName) setTab(newName);
      close();
    } catch (e) {
      toast.error('Could not rename', errorMessage(e));
    }
  };

  const removeFolder = async (name: string) => {
    try {
      const n = await folders.remove.mutateAsync(name);
      toast.success('Folder removed', `${countText(n, 'photo')} moved to Ungrouped`);
      if (tab === name) setTab(ALL);
      close();
    } catch (e) {
      toast.error('Could not remove folder', errorMessage(e));
    }
  };

  if (photosQuery.isLoading && !photosQuery.error) {
    return (
      <Card>
        <div style={{ display: 'flex', alignItems: 'center', gap: 10, color: 'var(--fg-2)', fontSize: 13 }}>
          <Spinner /> Loading photos…
        </div>
      </Card>
    );
  }
  if (photosQuery.error) {
    return (
      <EmptyState
        icon="alert"
        title="Couldn't load photos"
        description={errorMessage(photosQuery.error)}
        action={
          <Button variant="secondary" icon="refresh" onClick={() => refreshEventCounts(eventId)}>
            Try again
          </Button>
        }
      />
    );
  }
  if (photos.length === 0) {
    return (
      <EmptyState icon="image" title="No photos uploaded yet" description="Switch to the Upload tab to add photos to this event." />
    );
  }

  const anySelected = selection.size > 0;

  return (
    <div>
      <div style={{ display: 'flex', alignItems: 'flex-end', justifyContent: 'space-between', gap: 12, marginBottom: 12 }}>
        <div>
          <div style={{ fontSize: 15, fontWeight: 500 }}>Event photos</div>
          <div style={{ fontSize: 12, fontFamily: 'var(--mono)', color: 'var(--fg-3)', marginTop: 2 }}>
            {grouped.format(photos.length)} {plural(photos.length, 'photo')}
          </div>
        </div>
        <div style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
          {anySelected && <span style={{ fontSize: 12, color: 'var(--fg-2)' }}>{selection.size} selected</span>}
          {visible.length > 0 && (
            <Button
              variant="ghost"
              size="sm"
              onClick={() => setSelection(allSelected ? new Set() : new Set(visible.map((p) => p.id)))}
            >
              {allSelected ? 'Clear' : 'Select all'}
            </Button>
          )}
          {anySelected && (
            <>
              <Button variant="secondary" size="sm" icon="folder" onClick={() => setDialog({ kind: 'move' })}>
                Move to…
              </Button>
              <Button variant="danger" size="sm" icon="trash" onClick={() => setDialog({ kind: 'delete-selection' })}>
                Delete
              </Button>
            </>
          )}
          <Button variant="ghost" size="sm" icon="refresh" onClick={() => refreshEventCounts(eventId)}>
            Refresh
          </Button>
        </div>
      </div>

      {summary.list.length > 0 && (
        <div role="tablist" style={{ display: 'flex', gap: 4, borderBottom: '1px solid var(--line)', overflowX: 'auto', marginBottom: 14 }}>
          <FolderTab label="All" icon="grid" count={photos.length} active={tab === ALL} onClick={() => chooseTab(ALL)} />
          {summary.rootCount > 0 && (
            <FolderTab label="Ungrouped" icon="image" count={summary.rootCount} active={tab === ROOT} onClick={() => chooseTab(ROOT)} />
          )}
          {summary.list.map((f) => (
            <FolderTab
              key={f.name}
              label={f.name}
              icon="folder"
              count={f.count}
              active={tab === f.name}
              onClick={() => chooseTab(f.name)}
              onRename={() => setDialog({ kind: 'rename-folder', folder: f.name })}
              onRemove={() => setDialog({ kind: 'remove-folder', folder: f.name })}
            />
          ))}
        </div>
      )}

      <div style={{ display: 'grid', gridTemplateColumns: 'repeat(auto-fill, minmax(180px, 1fr))', gap: 10 }}>
        {visible.map((p) => (
          <PhotoTile
            key={p.id}
            photo={p}
            selected={selection.has(p.id)}
            anySelected={anySelected}
            onClick={(e) => {
              if (e.ctrlKey || e.metaKey || anySelected) toggle(p.id);
              else setViewer(p);
            }}
            onToggleSelect={() => toggle(p.id)}
            onDelete={() => setDialog({ kind: 'delete-photo', photoId: p.id })}
          />
        ))}
      </div>

      {viewer && <PhotoViewer photo={viewer} onClose={() => setViewer(null)} onPrev={() => step(-1)} onNext={() => step(1)} />}

      <ConfirmDialog
        open={dialog?.kind === 'delete-photo'}
        title="Delete this photo?"
        description="This removes the photo and any detected faces in it. The action cannot be undone."
        confirmLabel="Delete"
        variant="danger"
        loading={remove.isPending}
        onConfirm={() => dialog?.kind === 'delete-photo' && void deleteOne(dialog.photoId)}
        onCancel={close}
      />
      <ConfirmDialog
        open={dialog?.kind === 'delete-selection'}
        title={`Delete ${countText(selection.size, 'photo')}?`}
        description="This removes the selected photos and any detected faces in them. The action cannot be undone."
        confirmLabel="Delete"
        variant="danger"
        loading={remove.isPending}
        onConfirm={() => void deleteSelection()}
        onCancel={close}
      />
      <ConfirmDialog
        open={dialog?.kind === 'remove-folder'}
        title={`Remove folder "${dialog?.kind === 'remove-folder' ? dialog.folder : ''}"?`}
        description="Photos stay in the event but get moved to the Ungrouped tab. The folder name is cleared."
        confirmLabel="Remove folder"
        variant="danger"
        loading={folders.remove.isPending}
        onConfirm={() => dialog?.kind === 'remove-folder' && void removeFolder(dialog.folder)}
        onCancel={close}
      />
      <RenameFolderDialog
        folder={dialog?.kind === 'rename-folder' ? dialog.folder : null}
        busy={folders.rename.isPending}
        onRename={(newName) => dialog?.kind === 'rename-folder' && void rename(dialog.folder, newName)}
        onCancel={close}
      />
      <FolderChoiceDialog
        open={dialog?.kind === 'move'}
        eventId={eventId}
        fileCount={selection.size}
        onCancel={close}
        onConfirm={(name) => void move(name)}
      />
    </div>
  );
}
