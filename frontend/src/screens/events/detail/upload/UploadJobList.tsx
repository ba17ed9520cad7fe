// The event's upload jobs, newest first: one row each with its progress, Retry and Cancel.
import type { QueueJob } from '../../../../bridge/frameBatcher';
import { useQueueStore, type WaitNotice } from '../../../../stores/queue';
import { Badge, Card, EmptyCard, Icon, ProgressBar } from '../../../../ui';
import { baseName, isActive, isFailed, jobWait, offersRetry, waitText } from '../../../activity/activity';
import { RowAction, RowError, ellipsis, tableHeader, tableRow } from '../../../activity/widgets';
import { rowPercent, uploadBadge } from '../uploader';
import { useGuarded } from './useGuarded';

const COLUMNS = '1.7fr 110px 1fr 56px 56px';
const MAX_ROWS = 50;
const grouped = new Intl.NumberFormat();

export function UploadJobRow({
  job,
  wait = null,
  onRetry,
  onCancel,
}: {
  job: QueueJob;
  /** What the job waits for, when it does: its row says so instead of a progress that does not move. */
  wait?: WaitNotice | null;
  onRetry: () => void;
  onCancel: () => void;
}) {
  const { percent, indeterminate } = rowPercent(job);
  const name = job.file_path ? baseName(job.file_path) : job.job_id;
  const colour = isFailed(job) ? 'var(--red-fg)' : job.status === 'duplicate' ? 'var(--amber-fg)' : 'var(--white)';
  return (
    <div style={tableRow(COLUMNS)} data-testid="upload-row">
      <div style={{ display: 'flex', alignItems: 'center', gap: 8, minWidth: 0 }}>
        <Icon name="file" size={14} style={{ color: 'var(--fg-3)' }} />
        <span title={name} style={ellipsis}>
          {name}
        </span>
      </div>
      <div>
        <Badge kind={wait ? 'default' : uploadBadge(job.status)} dot>
          {wait ? 'waiting' : job.status}
        </Badge>
      </div>
      {wait ? (
        <div data-testid="job-wait" style={{ fontSize: 11, color: 'var(--fg-2)' }}>
          {waitText(wait)}
        </div>
      ) : job.error ? (
        <RowError text={job.error} />
      ) : indeterminate ? (
        <div style={{ height: 3, background: 'var(--bg-3)', borderRadius: 999, overflow: 'hidden' }} role="progressbar">
          <div
            style={{
              width: '30%',
              height: '100%',
              background: 'var(--white)',
              borderRadius: 999,
              animation: 'indeterminate-slide 1.4s ease-in-out infinite alternate',
            }}
          />
        </div>
      ) : (
        <ProgressBar value={percent} height={3} color={colour} />
      )}
      <div style={{ textAlign: 'right', fontFamily: 'var(--mono)', fontSize: 12 }}>{wait || indeterminate ? '—' : `${percent}%`}</div>
      <div style={{ display: 'flex', justifyContent: 'flex-end' }}>
        {offersRetry(job) && <RowAction icon="refresh" title="Retry" onClick={onRetry} />}
        {isActive(job) && <RowAction icon="x" title="Cancel" danger onClick={onCancel} />}
      </div>
    </div>
  );
}

export function UploadJobList({ uploads, onRetry }: { uploads: readonly QueueJob[]; onRetry: (job: QueueJob) => void }) {
  const store = useQueueStore.getState();
  const notices = useQueueStore((s) => s.notices);
  const guarded = useGuarded();
  if (uploads.length === 0) {
    return <EmptyCard icon="upload" title="No uploads yet" description="Pick a mode above to start dropping photos into this event." />;
  }
  return (
    <Card padded={false}>
      <div style={tableHeader(COLUMNS)}>
        <span>File</span>
        <span>Status</span>
        <span>Progress</span>
        <span style={{ textAlign: 'right' }}>%</span>
        <span />
      </div>
      {uploads.slice(0, MAX_ROWS).map((j) => (
        <UploadJobRow
          key={j.job_id}
          job={j}
          wait={jobWait(j, notices)}
          onRetry={() => onRetry(j)}
          onCancel={guarded('Cancel', () => store.cancelJob(j.job_id))}
        />
      ))}
      {uploads.length > MAX_ROWS && (
        <div style={{ padding: '10px 14px', fontSize: 12, color: 'var(--fg-3)' }}>{`… and ${grouped.format(uploads.length - MAX_ROWS)} more`}</div>
      )}
    </Card>
  );
}
