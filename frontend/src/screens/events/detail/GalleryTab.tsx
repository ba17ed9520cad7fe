// The gallery tab: every photo of the event by folder, selection, moves, deletes and the viewer.
import { useEffect, useMemo, useState } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { invoke } from '../../../bridge/ipc';
import { queryKeys } from '../../../bridge/queryClient';
import { errorMessage } from '../../../bridge/errors';
import { openInNewWindow } from '../../../bridge/newWindow';
import { countText, plural } from '../../../app/plural';
import { useToast } from '../../../app/Toast';
import { Badge, Button, Card, ConfirmDialog, EmptyState, Field, Icon, Input, Modal, Spinner } from '../../../ui';
import { useHoverOrFocus } from '../../../ui/reveal';
import { FolderChoiceDialog } from './FolderChoiceDialog';
import {
  ALL,
  ROOT,
  folderSummary,
  sizeInMb,
  stepIndex,
  tilePicture,
  viewerPicture,
  useRemovePhotos,
  usePhotos,
  visiblePhotos,
  type PhotoRow,
} from './photos';
import { refreshEventCounts } from './stats';

const grouped = new Intl.NumberFormat();

function FolderTab({
  label,
  icon,
  count,
  active,
  onClick,
  onRename,
  onRemove,
}: {
  label: string;
  icon: string;
  count: number;
  active: boolean;
  onClick: () => void;
  onRename?: () => void;
  onRemove?: () => void;
}) {
  const { shown, handlers } = useHoverOrFocus();
  const small = (title: string, name: string, color: string, act: () => void) => (
    <button
      type="button"
      title={title}
      aria-label={title}
      onClick={(e) => {
        e.stopPropagation();
        act();
      }}
      style={{ width: 20, height: 20, border: 'none', background: 'none', color, display: 'flex', alignItems: 'center', justifyContent: 'center', padding: 0 }}
    >
      <Icon name={name} size={12} />
    </button>
  );
  return (
    <div
      {...handlers}
      style={{ display: 'flex', alignItems: 'center', borderBottom: `2px solid ${active ? '#fff' : 'transparent'}` }}
    >
      <button
        type="button"
        role="tab"
        aria-selected={active}
        data-folder={label}
        onClick={onClick}
        style={{
          display: 'flex',
          alignItems: 'center',
          gap: 6,
          padding: '8px 10px',
          border: 'none',
          background: 'none',
          fontSize: 13,
          fontWeight: 500,
          color: active ? 'var(--fg)' : 'var(--fg-2)',
          whiteSpace: 'nowrap',
        }}
      >
        <Icon name={icon} size={13} />
        {label}
        <span style={{ fontSize: 11, fontFamily: 'var(--mono)', color: 'var(--fg-3)' }}>{count}</span>
      </button>
      {shown && onRename && small('Rename folder', 'settings', 'var(--fg-2)', onRename)}
      {shown && onRemove && small('Remove folder (keep photos)', 'x', '#fca5a5', onRemove)}
    </div>
  );
}

function PhotoTile({
  photo,
  selected,
  anySelected,
  onClick,
  onToggleSelect,
  onDelete,
}: {
  photo: PhotoRow;
  selected: boolean;
  anySelected: boolean;
  onClick: (e: { ctrlKey: boolean; metaKey: boolean }) => void;
  onToggleSelect: () => void;
  onDelete: () => void;
}) {
  const { hover, shown, handlers } = useHoverOrFocus();
  const picture = tilePicture(photo);
  return (
    <div
      role="button"
      tabIndex={0}
      aria-label={photo.file_name}
      data-photo-id={photo.id}
      data-file-name={photo.file_name}
      onClick={onClick}
      onKeyDown={(e) => {
        if (e.target !== e.currentTarget || (e.key !== 'Enter' && e.key !== ' ')) return;
        e.preventDefault();
        onClick(e);
      }}
      {...handlers}
      style={{
        position: 'relative',
        aspectRatio: '1 / 1',
        borderRadius: 'var(--r-lg)',
        overflow: 'hidden',
        border: `1px solid ${selected ? '#fff' : hover ? 'var(--line-3)' : 'var(--line)'}`,
        boxShadow: selected ? '0 0 0 2px rgba(255,255,255,0.15)' : 'none',
        background: 'var(--bg-1)',
        cursor: 'pointer',
      }}
    >
      {picture ? (
        <img
          src={picture}
          alt={photo.file_name}
          loading="lazy"
          style={{ width: '100%', height: '100%', objectFit: 'cover', display: 'block' }}
        />
      ) : (
        <div style={{ position: 'absolute', inset: 0, display: 'flex', alignItems: 'center', justifyContent: 'center', color: 'var(--fg-3)' }}>
          <Icon name="image" size={20} />
        </div>
      )}
      {photo.face_count > 0 && (
        <div style={{ position: 'absolute', top: 8, left: 8 }}>
          <Badge kind="blue">
            <Icon name="users" size={11} /> {photo.face_count}
          </Badge>
        </div>
      )}
      <button
        type="button"
        title={selected ? 'Unselect' : 'Select'}
        aria-label={selected ? 'Unselect' : 'Select'}
        onClick={(e) => {
          e.stopPropagation();
          onToggleSelect();
        }}
        style={{
          position: 'absolute',
          top: 8,
          right: 8,
          width: 26,
          height: 26,
          borderRadius: 13,
          border: '1px solid rgba(255,255,255,0.4)',
          background: selected ? '#fff' : 'rgba(0,0,0,0.45)',
          color: '#000',
          display: 'flex',
          alignItems: 'center',
          justifyContent: 'center',
          padding: 0,
          opacity: selected || shown || anySelected ? 1 : 0.6,
        }}
      >
        {selected && <Icon name="check" size={13} />}
      </button>
      {shown && (
        <div
          style={{
            position: 'absolute',
            inset: 0,
            background: 'linear-gradient(180deg, transparent 50%, rgba(0,0,0,0.8) 100%)',
            pointerEvents: 'none',
          }}
        >
          <div
            style={{
              position: 'absolute',
              left: 8,
              bottom: 10,
              right: 70,
              fontSize: 11,
              fontFamily: 'var(--mono)',
              color: '#fff',
              whiteSpace: 'nowrap',
              overflow: 'hidden',
              textOverflow: 'ellipsis',
            }}
          >
            {photo.file_name}
          </div>
          <div style={{ position: 'absolute', right: 8, bottom: 6, display: 'flex', gap: 4, pointerEvents: 'auto' }}>
            {photo.s3_url && (
              <button
                type="button"
                title="Open original"
                aria-label="Open original"
                onClick={(e) => {
                  e.stopPropagation();
                  openInNewWindow(photo.s3_url!);
                }}
                style={tileAction('#fff')}
              >
                <Icon name="arrowUpRight" size={13} />
              </button>
            )}
            <button
              type="button"
              title="Delete photo"
              aria-label="Delete photo"
              onClick={(e) => {
                e.stopPropagation();
                onDelete();
              }}
              style={tileAction('#f87171')}
            >
              <Icon name="trash" size={13} />
            </button>
          </div>
        </div>
      )}
    </div>
  );
}

const tileAction = (color: string) =>
  ({
    width: 26,
    height: 26,
    borderRadius: 6,
    border: 'none',
    background: 'rgba(0,0,0,0.55)',
    color,
    display: 'flex',
    alignItems: 'center',
    justifyContent: 'center',
    padding: 0,
  }) as const;

function PhotoViewer({ photo, onClose, onPrev, onNext }: { photo: PhotoRow; onClose: () => void; onPrev: () => void; onNext: () => void }) {
  // Originals the browser cannot draw (TIFF, some RAW) fall back to their JPEG thumbnail.
  const [failed, setFailed] = useState<string | null>(null);
  const picture = viewerPicture(photo, failed === photo.id);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'ArrowRight') {
        e.preventDefault();
        onNext();
      } else if (e.key === 'ArrowLeft') {
        e.preventDefault();
        onPrev();
      } else if (e.key === 'Escape') onClose();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [onClose, onPrev, onNext]);

  const round = (title: string, icon: string, act: () => void, side: 'left' | 'right') => (
    <button
      type="button"
      title={title}
      aria-label={title}
      onClick={(e) => {
        e.stopPropagation();
        act();
      }}
      style={{
        position: 'absolute',
        top: '50%',
        [side]: 16,
        transform: 'translateY(-50%)',
        width: 40,
        height: 40,
        borderRadius: 20,
        border: '1px solid rgba(255,255,255,0.2)',
        background: 'rgba(0,0,0,0.5)',
        color: '#fff',
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'center',
      }}
    >
      <Icon name={icon} size={16} />
    </button>
  );

  return (
    <div
      data-testid="photo-viewer"
      onClick={onClose}
      style={{
        position: 'fixed',
        inset: 0,
        zIndex: 400,
        background: 'rgba(0,0,0,0.85)',
        padding: 32,
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'center',
        animation: 'fadeIn 150ms ease',
      }}
    >
      <button
        type="button"
        title="Close"
        aria-label="Close"
        onClick={(e) => {
          e.stopPropagation();
          onClose();
        }}
        style={{
          position: 'absolute',
          top: 16,
          right: 16,
          width: 36,
          height: 36,
          borderRadius: 18,
          border: '1px solid rgba(255,255,255,0.2)',
          background: 'rgba(0,0,0,0.5)',
          color: '#fff',
          display: 'flex',
          alignItems: 'center',
          justifyContent: 'center',
        }}
      >
        <Icon name="x" size={16} />
      </button>
      {round('Previous (←)', 'arrowLeft', onPrev, 'left')}
      {round('Next (→)', 'arrowRight', onNext, 'right')}
      <div
        onClick={(e) => e.stopPropagation()}
        style={{ maxWidth: '90vw', maxHeight: '90vh', display: 'flex', flexDirection: 'column', alignItems: 'center', gap: 10 }}
      >
        {picture && (
          <img
            src={picture}
            alt={photo.file_name}
            onError={() => setFailed(photo.id)}
            style={{ maxWidth: '100%', maxHeight: '78vh', objectFit: 'contain', borderRadius: 'var(--r)' }}
          />
        )}
        <div
          data-testid="viewer-caption"
          style={{
            fontSize: 12,
            fontFamily: 'var(--mono)',
            color: '#fff',
            background: 'rgba(0,0,0,0.5)',
            borderRadius: 6,
            padding: '6px 10px',
            display: 'flex',
            gap: 12,
          }}
        >
          <span>{photo.file_name}</span>
          <span>{sizeInMb(photo.file_size)}</span>
          {photo.width > 0 && photo.height > 0 && (
            <span>
              {photo.width} × {photo.height}
            </span>
          )}
          <span>{countText(photo.face_count, 'face')}</span>
        </div>
      </div>
    </div>
  );
}


export function GalleryTab({ eventId }: { eventId: string }) {
  const photosQuery = usePhotos(eventId);
  const photos = photosQuery.data;
  const remove = useRemovePhotos();
  const qc = useQueryClient();
  const toast = useToast();
  const [tab, setTab] = useState(ALL);
  const [selection, setSelection] = useState<Set<string>>(new Set());
  const [viewer, setViewer] = useState<PhotoRow | null>(null);
  const [singleDelete, setSingleDelete] = useState<string | null>(null);
  const [singleDeleting, setSingleDeleting] = useState(false);
  const [bulkConfirm, setBulkConfirm] = useState(false);
  const [bulkDeleting, setBulkDeleting] = useState(false);
  const [renameTarget, setRenameTarget] = useState<string | null>(null);
  const [renameText, setRenameText] = useState('');
  const [renaming, setRenaming] = useState(false);
  const [folderRemoval, setFolderRemoval] = useState<string | null>(null);
  const [moveOpen, setMoveOpen] = useState(false);

  // The list is read afresh when the tab shows, and the event's counts with it, so the header
  // never shows a figure the list has moved past.
  useEffect(() => {
    refreshEventCounts(eventId);
  }, [eventId]);

  const summary = useMemo(() => folderSummary(photos), [photos]);
  const visible = useMemo(() => visiblePhotos(photos, tab), [photos, tab]);
  const allSelected = visible.length > 0 && visible.every((p) => selection.has(p.id));

  const refreshPhotos = () => qc.invalidateQueries({ queryKey: queryKeys.photos(eventId) });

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

  const deleteOne = async () => {
    if (!singleDelete) return;
    setSingleDeleting(true);
    try {
      const r = await remove.mutateAsync({ photoIds: [singleDelete], eventId });
      if (r.deleted === 0) toast.error('Nothing was deleted', 'The photo may already be gone. Refresh and try again.');
    } catch (e) {
      console.error('Failed to delete photo:', e);
      toast.error('Could not delete photo', errorMessage(e));
    } finally {
      setSingleDeleting(false);
      setSingleDelete(null);
    }
  };

  const deleteSelection = async () => {
    setBulkDeleting(true);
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
      setBulkDeleting(false);
      setBulkConfirm(false);
    }
  };

  const move = async (folderName: string | null) => {
    if (selection.size === 0) {
      setMoveOpen(false);
      return;
    }
    try {
      const n = await invoke<number>('move_photos_to_folder', { eventId, photoIds: [...selection], folderName });
      toast.success(folderName === null ? 'Moved to Ungrouped' : `Moved to "${folderName}"`, `${countText(n, 'photo')} updated`);
      setMoveOpen(false);
      setSelection(new Set());
      await refreshPhotos();
    } catch (e) {
      toast.error('Could not move', errorMessage(e));
    }
  };

  const rename = async () => {
    const old = renameTarget;
    if (old === null) return;
    const next = renameText.trim();
    if (next === '' || next === old) {
      setRenameTarget(null);
      return;
    }
    setRenaming(true);
    try {
      const n = await invoke<number>('rename_event_folder', { eventId, oldName: old, newName: next });
      toast.success('Folder renamed', `${countText(n, 'photo')} updated`);
      if (tab === old) setTab(next);
      setRenameTarget(null);
      await refreshPhotos();
    } catch (e) {
      toast.error('Could not rename', errorMessage(e));
    } finally {
      setRenaming(false);
    }
  };

  const removeFolder = async () => {
    const name = folderRemoval;
    if (name === null) return;
    try {
      const n = await invoke<number>('delete_event_folder', { eventId, folderName: name });
      toast.success('Folder removed', `${countText(n, 'photo')} moved to Ungrouped`);
      if (tab === name) setTab(ALL);
      setFolderRemoval(null);
      await refreshPhotos();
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
  const renameTrimmed = renameText.trim();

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
              <Button variant="secondary" size="sm" icon="folder" onClick={() => setMoveOpen(true)}>
                Move to…
              </Button>
              <Button variant="danger" size="sm" icon="trash" onClick={() => setBulkConfirm(true)}>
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
              onRename={() => {
                setRenameTarget(f.name);
                setRenameText(f.name);
              }}
              onRemove={() => setFolderRemoval(f.name)}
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
            onDelete={() => setSingleDelete(p.id)}
          />
        ))}
      </div>

      {viewer && <PhotoViewer photo={viewer} onClose={() => setViewer(null)} onPrev={() => step(-1)} onNext={() => step(1)} />}

      <ConfirmDialog
        open={singleDelete !== null}
        title="Delete this photo?"
        description="This removes the photo and any detected faces in it. The action cannot be undone."
        confirmLabel="Delete"
        variant="danger"
        loading={singleDeleting}
        onConfirm={() => void deleteOne()}
        onCancel={() => setSingleDelete(null)}
      />
      <ConfirmDialog
        open={bulkConfirm}
        title={`Delete ${countText(selection.size, 'photo')}?`}
        description="This removes the selected photos and any detected faces in them. The action cannot be undone."
        confirmLabel="Delete"
        variant="danger"
        loading={bulkDeleting}
        onConfirm={() => void deleteSelection()}
        onCancel={() => setBulkConfirm(false)}
      />
      <ConfirmDialog
        open={folderRemoval !== null}
        title={`Remove folder "${folderRemoval ?? ''}"?`}
        description="Photos stay in the event but get moved to the Ungrouped tab. The folder name is cleared."
        confirmLabel="Remove folder"
        variant="danger"
        onConfirm={() => void removeFolder()}
        onCancel={() => setFolderRemoval(null)}
      />
      <Modal
        open={renameTarget !== null}
        onClose={() => setRenameTarget(null)}
        onSubmit={() => {
          if (!renaming && renameTrimmed !== '' && renameTrimmed !== renameTarget) void rename();
        }}
        width={420}
        title="Rename folder"
        subtitle={`Update every photo currently in "${renameTarget ?? ''}".`}
        footer={
          <>
            <Button variant="secondary" disabled={renaming} onClick={() => setRenameTarget(null)}>
              Cancel
            </Button>
            <Button
              icon="check"
              loading={renaming}
              disabled={renameTrimmed === '' || renameTrimmed === renameTarget}
              type="submit"
            >
              Save
            </Button>
          </>
        }
      >
        <Field label="New folder name">
          <Input value={renameText} onChange={setRenameText} autoFocus />
        </Field>
      </Modal>
      <FolderChoiceDialog
        open={moveOpen}
        eventId={eventId}
        fileCount={selection.size}
        onCancel={() => setMoveOpen(false)}
        onConfirm={(name) => void move(name)}
      />
    </div>
  );
}
