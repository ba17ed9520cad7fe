// The three pickers. The picker open and the folder dialog are the one state of which dialog is
// open: files picked one by one wait in the folder dialog for a folder name, a folder or a tree
// is queued as soon as it is picked. Queueing is a mutation of its own for each, and a tile is
// busy while its dialog is open or its mutation pending.
import { useState } from 'react';
import { useMutation } from '@tanstack/react-query';
import { invoke } from '../../../../bridge/ipc';
import { useToast } from '../../../../app/Toast';
import { useAppSettings } from '../../../../stores/appSettings';
import { useQueueStore } from '../../../../stores/queue';
import { IMAGE_FILTER, isDuplicateRejection, queuedNotice } from '../uploader';
import { useWalkNotice } from './useWalkNotice';

export type PickMode = 'files' | 'folder' | 'tree';

type Dialog = { kind: 'picker'; mode: PickMode } | { kind: 'folder-name'; files: string[] } | null;

const openPicker = (options: Record<string, unknown>) => invoke<string | string[] | null>('plugin:dialog|open', { options });
const quality = () => useAppSettings.getState().uploadQuality;

type Hooks = {
  /** Active jobs of the event when a pick starts: a folder picked then joins their batch. */
  active: number;
  onError: (e: unknown) => void;
  /** Called once a pick is about to queue something. */
  onQueueing: () => void;
};

export function useUploadPicks(eventId: string, { active, onError, onQueueing }: Hooks) {
  const store = useQueueStore.getState();
  const toast = useToast();
  const walks = useWalkNotice(eventId);
  const [dialog, setDialog] = useState<Dialog>(null);

  // A duplicate is skipped as the queue would skip it; other refusals go to the error list. The
  // folder dialog stays until every file is queued.
  const queueFiles = useMutation({
    mutationFn: async ({ files, folderName }: { files: readonly string[]; folderName: string | null }) => {
      onQueueing();
      let queued = 0;
      let skipped = 0;
      for (const path of files) {
        try {
          await store.enqueueFile(eventId, path, null, folderName, quality());
          queued++;
        } catch (e) {
          if (isDuplicateRejection(e)) skipped++;
          else onError(e);
        }
      }
      return queuedNotice(queued, folderName, skipped);
    },
    onSuccess: (text) => walks.setNotice(text),
    onSettled: () => setDialog(null),
  });

  const queueFolder = useMutation({
    mutationFn: async ({ path, recursive, joinsBatch }: { path: string; recursive: boolean; joinsBatch: boolean }) => {
      onQueueing();
      const r = await store.enqueueFolder(eventId, path, recursive, null, quality());
      if (joinsBatch) toast.info('Added to current batch', 'New folder added — files queue and start uploading as discovered.');
      walks.expectWalk({ batchId: r.batch_id, mode: recursive ? 'Folder tree' : 'Folder', hint: recursive ? ' · grouped by subfolder' : '' });
    },
    onError,
  });

  const selectFiles = async () => {
    setDialog({ kind: 'picker', mode: 'files' });
    walks.setNotice(null);
    try {
      const answer = await openPicker({ directory: false, multiple: true, filters: [IMAGE_FILTER] });
      setDialog(answer === null || answer === undefined ? null : { kind: 'folder-name', files: Array.isArray(answer) ? answer : [answer] });
    } catch (e) {
      onError(e);
      setDialog(null);
    }
  };

  const selectFolder = async (recursive: boolean) => {
    const joinsBatch = active > 0;
    setDialog({ kind: 'picker', mode: recursive ? 'tree' : 'folder' });
    walks.setNotice(null);
    try {
      const answer = await openPicker({ directory: true, multiple: false });
      if (typeof answer === 'string') queueFolder.mutate({ path: answer, recursive, joinsBatch });
    } catch (e) {
      onError(e);
    } finally {
      setDialog(null);
    }
  };

  const busy = (mode: PickMode) =>
    (dialog?.kind === 'picker' && dialog.mode === mode) ||
    (mode === 'files'
      ? dialog?.kind === 'folder-name' || queueFiles.isPending
      : queueFolder.isPending && queueFolder.variables?.recursive === (mode === 'tree'));

  const choosing = dialog?.kind === 'folder-name' ? dialog.files : null;
  return {
    notice: walks.notice,
    busy,
    choosing,
    selectFiles: () => void selectFiles(),
    selectFolder: (recursive: boolean) => void selectFolder(recursive),
    chooseFolder: (folderName: string | null) => choosing && queueFiles.mutate({ files: choosing, folderName }),
    cancelChoice: () => setDialog(null),
  };
}
