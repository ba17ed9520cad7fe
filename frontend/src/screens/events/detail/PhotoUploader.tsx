// The upload tab: pickers that queue files and folders, and this event's upload and face jobs.
import { useEffect, useMemo, useRef } from 'react';
import { useWindowEvent } from '../../../bridge/useWindowEvent';
import { useAppSettings } from '../../../stores/appSettings';
import { useFaceJobs, useQueueStore, useUploadJobs } from '../../../stores/queue';
import { Card, Spinner } from '../../../ui';
import { isFailed } from '../../activity/activity';
import { useChipAside } from '../../activity/chipAside';
import { FolderChoiceDialog } from './FolderChoiceDialog';
import { UploadErrors } from './upload/UploadErrors';
import { UploadJobList } from './upload/UploadJobList';
import { UploadPickCard } from './upload/UploadPickCard';
import { UploadProgressCard } from './upload/UploadProgressCard';
import { UploadQualityCard } from './upload/UploadQualityCard';
import { useStartingHint } from './upload/useStartingHint';
import { useUploadErrors } from './upload/useUploadErrors';
import { useUploadPicks } from './upload/useUploadPicks';
import { useUploadRetry } from './upload/useUploadRetry';
import { uploadCounts } from './uploader';

type Props = { eventId: string; onUploadComplete?: () => void };

export function PhotoUploader({ eventId, onUploadComplete }: Props) {
  const allUploads = useUploadJobs();
  const allFaces = useFaceJobs();
  const uploads = useMemo(() => allUploads.filter((j) => j.event_id === eventId), [allUploads, eventId]);
  const faces = useMemo(() => allFaces.filter((j) => j.event_id === eventId), [allFaces, eventId]);
  const store = useQueueStore.getState();
  const quality = useAppSettings((s) => s.uploadQuality);
  const setQuality = useAppSettings((s) => s.setUploadQuality);

  // The progress card below shows what the chip would, where the chip would cover it.
  useChipAside(uploads.length > 0);
  const errors = useUploadErrors();
  const hint = useStartingHint(uploads.length);
  const counts = uploadCounts(uploads);
  const picks = useUploadPicks(eventId, { active: counts.pending + counts.running, onError: errors.add, onQueueing: hint.start });
  const retry = useUploadRetry(errors.add);

  useEffect(() => {
    void store.ensureSubscribed().catch(() => {});
  }, [store]);

  const complete = useRef(onUploadComplete);
  complete.current = onUploadComplete;
  useWindowEvent<{ type?: string; kind?: string }>('queue-status', (p) => {
    if (p?.type === 'queue_drained' && p.kind === 'upload') complete.current?.();
  });

  return (
    <div style={{ display: 'flex', flexDirection: 'column', gap: 16 }}>
      <UploadQualityCard value={quality} onChange={setQuality} />
      <UploadPickCard busy={picks.busy} notice={picks.notice} onSelectFiles={picks.selectFiles} onSelectFolder={picks.selectFolder} />

      {hint.starting && (
        <Card>
          <div style={{ display: 'flex', alignItems: 'center', gap: 10, fontSize: 13, color: 'var(--fg-2)' }}>
            <Spinner size={14} />
            Starting upload — first files appear in a moment.
          </div>
        </Card>
      )}

      {uploads.length > 0 && (
        <UploadProgressCard
          eventId={eventId}
          uploads={uploads}
          faces={faces}
          onRetryFailed={() => retry(uploads.filter((j) => isFailed(j) && j.file_path))}
        />
      )}

      <UploadJobList uploads={uploads} onRetry={(j) => void retry([j])} />
      <UploadErrors errors={errors.errors} onDismiss={errors.dismiss} />

      <FolderChoiceDialog
        open={picks.choosing !== null}
        eventId={eventId}
        fileCount={picks.choosing?.length ?? 0}
        onCancel={picks.cancelChoice}
        onConfirm={picks.chooseFolder}
      />
    </div>
  );
}
