// The queue's buttons on the upload card: pause and resume, stop the event, retry and clear.
import { countText } from '../../../../app/plural';
import { useToast } from '../../../../app/Toast';
import { useHeartbeat, useQueueStore } from '../../../../stores/queue';
import { Button } from '../../../../ui';
import type { UploadCounts } from '../uploader';
import { useGuarded } from './useGuarded';
import { useStopEvent } from './useStopEvent';

type Props = {
  eventId: string;
  counts: UploadCounts;
  /** Whether the event has face jobs of its own. */
  hasFaces: boolean;
  onRetryFailed: () => Promise<void>;
};

export function UploadControls({ eventId, counts, hasFaces, onRetryFailed }: Props) {
  const h = useHeartbeat();
  const uploadPaused = useQueueStore((s) => s.uploadPaused);
  const facePaused = useQueueStore((s) => s.facePaused);
  const store = useQueueStore.getState();
  const toast = useToast();
  const guarded = useGuarded();
  const active = counts.pending + counts.running;
  const stopping = useStopEvent(eventId, active, guarded);

  const uploadActivity = h.upload_pending > 0 || h.upload_running > 0;
  const faceActivity = h.face_pending + h.face_running > 0;
  const anyPaused = uploadPaused || facePaused;
  const retryFailed = guarded('Retry failed', onRetryFailed);
  const clearBy = (label: string, statuses: string[], noun: string) =>
    guarded(label, async () => {
      const n = store.clearByStatus(statuses);
      if (n > 0) toast.info('Cleared', countText(n, noun));
    });

  return (
    <div style={{ display: 'flex', gap: 8, flexWrap: 'wrap', marginTop: 16 }}>
      <Button
        size="sm"
        variant={uploadPaused ? 'primary' : 'secondary'}
        icon={uploadPaused ? 'play' : 'pause'}
        disabled={!uploadActivity && !uploadPaused}
        onClick={uploadPaused ? guarded('Resume uploads', () => store.resume('upload')) : guarded('Pause uploads', () => store.pause('upload'))}
      >
        {uploadPaused ? 'Resume uploads' : 'Pause uploads'}
      </Button>
      {(hasFaces || faceActivity) && (
        <Button
          size="sm"
          variant={facePaused ? 'primary' : 'secondary'}
          icon={facePaused ? 'play' : 'pause'}
          onClick={facePaused ? guarded('Resume faces', () => store.resume('face')) : guarded('Pause faces', () => store.pause('face'))}
        >
          {facePaused ? 'Resume faces' : 'Pause faces'}
        </Button>
      )}
      {anyPaused && (
        <Button size="sm" variant="ghost" icon="play" onClick={guarded('Resume all', () => store.resumeAll())}>
          Resume all
        </Button>
      )}
      {!anyPaused && (uploadActivity || faceActivity) && (
        <Button size="sm" variant="ghost" icon="pause" onClick={guarded('Pause all', () => store.pauseAll())}>
          Pause all
        </Button>
      )}
      {active > 0 && (
        <Button size="sm" variant="danger" icon="x" onClick={stopping.stop}>
          {stopping.armed ? `Force stop (${active})` : `Stop this event (${active})`}
        </Button>
      )}
      {counts.failed > 0 && (
        <Button size="sm" variant="secondary" icon="refresh" onClick={() => void retryFailed()}>
          {`Retry failed (${counts.failed})`}
        </Button>
      )}
      {counts.failed > 0 && (
        <Button size="sm" variant="ghost" icon="trash" onClick={clearBy('Clear failed', ['failed', 'deadlettered'], 'failed job')}>
          Clear failed
        </Button>
      )}
      {counts.duplicates > 0 && (
        <Button size="sm" variant="ghost" icon="trash" onClick={clearBy('Clear duplicates', ['duplicate'], 'duplicate')}>
          Clear duplicates
        </Button>
      )}
      {counts.done + counts.duplicates + counts.failed > 0 && (
        <Button size="sm" variant="ghost" icon="trash" onClick={guarded('Clear history', () => store.clearCompleted())}>
          Clear all history
        </Button>
      )}
    </div>
  );
}
