// The event's face jobs: counts by state, the queue's actions, and the jobs under a filter.
import { useMemo, useState } from 'react';
import type { QueueJob } from '../../../../bridge/frameBatcher';
import { FailureNotice, useActionFailure } from '../../../../app/actionFailure';
import { countText } from '../../../../app/plural';
import { useToast } from '../../../../app/Toast';
import { useAppSettings } from '../../../../stores/appSettings';
import { useFaceJobs, useQueueStore, type WaitNotice } from '../../../../stores/queue';
import { Badge, Button, Card, Icon, ProgressBar, Segmented } from '../../../../ui';
import { isActive, isFailed, jobWait, offersRetry, waitText } from '../../../activity/activity';
import { reportRetry, retryJobs } from '../../../activity/retry';
import { RowAction, RowError, ellipsis, tableHeader, tableRow } from '../../../activity/widgets';
import { usePhotos } from '../photos';
import { faceJobLabel, photosOfJobs } from '../faces';

const JOB_COLUMNS = '1.6fr 110px 1fr 80px 56px';
const MAX_ROWS = 100;

type JobFilter = 'all' | 'pending' | 'running' | 'completed' | 'failed';
const FILTERS: { id: JobFilter; label: string }[] = [
  { id: 'all', label: 'All' },
  { id: 'pending', label: 'Pending' },
  { id: 'running', label: 'Running' },
  { id: 'completed', label: 'Completed' },
  { id: 'failed', label: 'Failed' },
];
const passes = (j: QueueJob, f: JobFilter) => (f === 'all' ? true : f === 'failed' ? isFailed(j) : j.status === f);

export function FaceJobRow({
  job,
  label = faceJobLabel(job, new Map()),
  wait = null,
  onRetry,
  onCancel,
}: {
  job: QueueJob;
  label?: string;
  /** What the job waits for, when it does. */
  wait?: WaitNotice | null;
  onRetry: () => void;
  onCancel: () => void;
}) {
  const kind = wait ? 'default' : job.status === 'completed' ? 'live' : isFailed(job) ? 'red' : isActive(job) ? 'blue' : 'default';
  const value = job.status === 'completed' ? 100 : job.status === 'running' ? 50 : 0;
  return (
    <div style={tableRow(JOB_COLUMNS)} data-testid="face-job-row">
      <div style={{ display: 'flex', alignItems: 'center', gap: 8, minWidth: 0 }}>
        <Icon name="scan" size={14} style={{ color: 'var(--fg-3)' }} />
        <span title={job.photo_id ?? job.job_id} style={{ ...ellipsis, fontFamily: 'var(--mono)', fontSize: 12 }}>
          {label}
        </span>
        {(job.faces_found ?? 0) > 0 && (
          <Badge kind="blue">
            <Icon name="users" size={11} />
            {job.faces_found}
          </Badge>
        )}
      </div>
      <div>
        <Badge kind={kind} dot>
          {wait ? 'waiting' : job.status}
        </Badge>
      </div>
      {wait ? (
        <div data-testid="job-wait" style={{ fontSize: 11, color: 'var(--fg-2)' }}>
          {waitText(wait)}
        </div>
      ) : job.error ? (
        <RowError text={job.error} />
      ) : (
        <ProgressBar value={value} height={3} color={isFailed(job) ? 'var(--red-fg)' : 'var(--white)'} />
      )}
      <div style={{ textAlign: 'right', fontFamily: 'var(--mono)', fontSize: 12 }}>{job.attempts ?? 0}</div>
      <div style={{ display: 'flex', justifyContent: 'flex-end' }}>
        {offersRetry(job) && <RowAction icon="refresh" title="Retry" onClick={onRetry} />}
        {isActive(job) && <RowAction icon="x" title="Cancel" danger onClick={onCancel} />}
      </div>
    </div>
  );
}

export function FaceJobsCard({ eventId }: { eventId: string }) {
  const all = useFaceJobs();
  const jobs = useMemo(() => all.filter((j) => j.event_id === eventId), [all, eventId]);
  const facePaused = useQueueStore((s) => s.facePaused);
  const notices = useQueueStore((s) => s.notices);
  const store = useQueueStore.getState();
  const toast = useToast();
  const photos = usePhotos(eventId);
  const fileNames = useMemo(() => new Map(photos.data.map((p) => [p.id, p.file_name])), [photos.data]);
  const actions = useActionFailure('FacesTab');
  const [filter, setFilter] = useState<JobFilter>('all');
  const [expanded, setExpanded] = useState(true);
  if (jobs.length === 0) return null;

  const c = { all: jobs.length, pending: 0, running: 0, completed: 0, failed: 0 };
  for (const j of jobs) {
    if (j.status === 'pending') c.pending++;
    else if (j.status === 'running') c.running++;
    else if (j.status === 'completed') c.completed++;
    else if (isFailed(j)) c.failed++;
  }
  const shown = jobs.filter((j) => passes(j, filter));

  const retry = async (list: readonly QueueJob[]) =>
    reportRetry(toast, await retryJobs(list, useAppSettings.getState().uploadQuality), 'photo');

  return (
    <Card>
      <div style={{ display: 'flex', justifyContent: 'space-between', gap: 12, flexWrap: 'wrap' }}>
        <div>
          <div style={{ fontSize: 15, fontWeight: 500 }}>Processing queue</div>
          <div style={{ fontSize: 12, fontFamily: 'var(--mono)', color: 'var(--fg-2)', marginTop: 4 }}>
            {`${countText(photosOfJobs(jobs, photos.isFetched ? fileNames : undefined), 'photo')} · ${c.running} running · ${c.pending} queued · ${c.failed} failed`}
          </div>
        </div>
        <div style={{ display: 'flex', gap: 6, flexWrap: 'wrap' }}>
          {c.running + c.pending > 0 && !facePaused && (
            <Button size="sm" variant="secondary" icon="pause" onClick={actions.guard('Pause', () => store.pause('face'))}>
              Pause
            </Button>
          )}
          {facePaused && (
            <Button size="sm" variant="primary" icon="play" onClick={actions.guard('Resume', () => store.resume('face'))}>
              Resume
            </Button>
          )}
          {c.running + c.pending > 0 && (
            <Button size="sm" variant="danger" icon="x" onClick={actions.guard('Cancel all', () => store.cancelEventJobs(eventId))}>
              Cancel all
            </Button>
          )}
          {c.failed > 0 && (
            <Button size="sm" variant="secondary" icon="refresh" onClick={() => void retry(jobs.filter((j) => isFailed(j) && j.photo_id))}>
              {`Retry failed (${c.failed})`}
            </Button>
          )}
          {c.completed > 0 && (
            <Button size="sm" variant="ghost" icon="trash" onClick={actions.guard('Clear completed', () => store.clearCompleted())}>
              Clear completed
            </Button>
          )}
          <Button size="sm" variant="ghost" icon={expanded ? 'chevronUp' : 'chevronDown'} onClick={() => setExpanded((e) => !e)}>
            {expanded ? 'Collapse' : 'Expand'}
          </Button>
        </div>
      </div>
      <FailureNotice text={actions.failure} onDismiss={actions.clear} />
      {expanded && (
        <>
          <Segmented
            label="Status filter"
            value={filter}
            onChange={setFilter}
            options={FILTERS.map((f) => ({ ...f, count: c[f.id] }))}
            style={{ marginTop: 14 }}
          />
          <div style={{ marginTop: 12, border: '1px solid var(--line)', borderRadius: 8, overflow: 'hidden' }}>
            <div style={tableHeader(JOB_COLUMNS)}>
              <span>Photo</span>
              <span>Status</span>
              <span>Progress</span>
              <span style={{ textAlign: 'right' }}>Attempts</span>
              <span />
            </div>
            {shown.slice(0, MAX_ROWS).map((j) => (
              <FaceJobRow
                key={j.job_id}
                job={j}
                label={faceJobLabel(j, fileNames)}
                wait={jobWait(j, notices)}
                onRetry={() => void retry([j])}
                onCancel={actions.guard('Cancel', () => store.cancelJob(j.job_id))}
              />
            ))}
            {shown.length > MAX_ROWS && (
              <div style={{ padding: '10px 14px', fontSize: 12, color: 'var(--fg-3)' }}>{`… and ${shown.length - MAX_ROWS} more`}</div>
            )}
            {shown.length === 0 && <div style={{ padding: '14px', fontSize: 12, color: 'var(--fg-3)' }}>No jobs match this filter.</div>}
          </div>
        </>
      )}
    </Card>
  );
}
