// The three pickers. Files picked one by one wait in the folder dialog for a folder name and are
// then queued; a folder or a tree is queued as soon as it is picked. Each step is a mutation, and
// a tile is busy while its own is pending.
import { useState } from 'react';
import { useMutation } from '@tanstack/react-query';
import { invoke } from '../../../../bridge/ipc';
import { useToast } from '../../../../app/Toast';
import { useAppSettings } from '../../../../stores/appSettings';
import { useQueueStore } from '../../../../stores/queue';
import { IMAGE_FILTER, isDuplicateRejection, queuedNotice } from '../uploader';
import { useWalkNotice } from './useWalkNotice';

export type PickMode = 'files' | 'folder' | 'tree';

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
  // The files waiting for a folder name: the folder dialog is open while they are set.
  const [choosing, setChoosing] = useState<string[] | null>(null);

  const pickFiles = useMutation({
    mutationFn: () => openPicker({ directory: false, multiple: true, filters: [IMAGE_FILTER] }),
    onMutate: () => walks.setNotice(null),
    onSuccess: (answer) => {
      if (answer !== null && answer !== undefined) setChoosing(Array.isArray(answer) ? answer : [answer]);
    },
    onError,
  });

  // A duplicate is skipped as the queue would skip it; other refusals go to the error list.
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
    onSettled: () => setChoosing(null),
  });

  const pickFolder = useMutation({
    mutationFn: async ({ recursive, joinsBatch }: { recursive: boolean; joinsBatch: boolean }) => {
      const answer = await openPicker({ directory: true, multiple: false });
      if (typeof answer !== 'string') return;
      onQueueing();
      const r = await store.enqueueFolder(eventId, answer, recursive, null, quality());
      if (joinsBatch) toast.info('Added to current batch', 'New folder added — files queue and start uploading as discovered.');
      walks.expectWalk({ batchId: r.batch_id, mode: recursive ? 'Folder tree' : 'Folder', hint: recursive ? ' · grouped by subfolder' : '' });
    },
    onMutate: () => walks.setNotice(null),
    onError,
  });

  const busy = (mode: PickMode) =>
    mode === 'files'
      ? pickFiles.isPending || choosing !== null || queueFiles.isPending
      : pickFolder.isPending && pickFolder.variables?.recursive === (mode === 'tree');

  return {
    notice: walks.notice,
    busy,
    choosing,
    selectFiles: () => pickFiles.mutate(),
    selectFolder: (recursive: boolean) => pickFolder.mutate({ recursive, joinsBatch: active > 0 }),
    chooseFolder: (folderName: string | null) => choosing && queueFiles.mutate({ files: choosing, folderName }),
    cancelChoice: () => setChoosing(null),
  };
}
