// The event's upload progress: photos done of all, speed and time left, counts by state, the face
// work they set off, and the queue's buttons.
import type { QueueJob } from '../../../../bridge/frameBatcher';
import { formatDuration, formatSpeed } from '../../../../bridge/format';
import { plural } from '../../../../app/plural';
import { useHeartbeat, useUploadStats } from '../../../../stores/queue';
import { Card, Icon, ProgressBar } from '../../../../ui';
import { uploadCounts, type UploadCounts } from '../uploader';
import { FaceProcessingBlock } from './FaceProcessingBlock';
import { UploadControls } from './UploadControls';

const chip = (colour: string) => ({ display: 'inline-flex', alignItems: 'center', gap: 5, fontSize: 12, color: colour }) as const;

function StateChips({ counts }: { counts: UploadCounts }) {
  if (counts.running + counts.pending + counts.done + counts.duplicates + counts.failed === 0) return null;
  return (
    <div style={{ display: 'flex', gap: 14, flexWrap: 'wrap', marginTop: 12 }}>
      {counts.running > 0 && (
        <span style={chip('var(--blue-fg)')}>
          <Icon name="upload" size={12} />
          {`${counts.running} uploading`}
        </span>
      )}
      {counts.pending > 0 && <span style={chip('var(--fg-2)')}>{`${counts.pending} queued`}</span>}
      {counts.done > 0 && (
        <span style={chip('var(--green-fg)')}>
          <Icon name="check" size={12} />
          {`${counts.done} done`}
        </span>
      )}
      {counts.duplicates > 0 && <span style={chip('var(--amber-fg)')}>{`${counts.duplicates} duplicate${plural(counts.duplicates, '', 's')}`}</span>}
      {counts.failed > 0 && <span style={chip('var(--red-fg)')}>{`${counts.failed} failed`}</span>}
    </div>
  );
}

type Props = {
  eventId: string;
  uploads: readonly QueueJob[];
  faces: readonly QueueJob[];
  onRetryFailed: () => Promise<void>;
};

export function UploadProgressCard({ eventId, uploads, faces, onRetryFailed }: Props) {
  const stats = useUploadStats(eventId);
  const h = useHeartbeat();
  const counts = uploadCounts(uploads);
  return (
    <Card>
      <div style={{ display: 'flex', alignItems: 'baseline', justifyContent: 'space-between', gap: 12 }}>
        <div>
          <span style={{ fontSize: 28, fontWeight: 600, fontFamily: 'var(--mono)' }}>{counts.done + counts.duplicates}</span>
          <span style={{ fontSize: 14, color: 'var(--fg-2)', marginLeft: 8 }}>{`of ${counts.total} photo${plural(counts.total, '', 's')}`}</span>
        </div>
        <div style={{ display: 'flex', gap: 14, fontFamily: 'var(--mono)', fontSize: 12, color: 'var(--fg-2)' }}>
          {stats.active && stats.speedBps > 0 && <span title="Upload speed">{formatSpeed(stats.speedBps)}</span>}
          {stats.active && stats.etaSec !== null && <span title="Estimated time remaining">{`ETA ${formatDuration(stats.etaSec)}`}</span>}
          <span style={{ color: 'var(--fg)' }}>{`${counts.pct}%`}</span>
        </div>
      </div>
      <div style={{ marginTop: 12 }}>
        <ProgressBar value={counts.pct} color={counts.failed > 0 ? 'var(--amber-fg)' : 'var(--white)'} />
      </div>
      <StateChips counts={counts} />
      <FaceProcessingBlock eventId={eventId} faces={faces} />
      <UploadControls eventId={eventId} counts={counts} hasFaces={faces.length > 0} onRetryFailed={onRetryFailed} />
      <div style={{ marginTop: 12, fontSize: 11, fontFamily: 'var(--mono)', color: 'var(--fg-3)' }}>
        {`global: ${h.upload_running} up, ${h.face_running} face · tune in Settings → Processing Queue`}
      </div>
    </Card>
  );
}
