// Every queue job the page has heard of, with the back end's counters, filters and per-job actions.
import { useMemo, useState } from 'react';
import type { QueueJob } from '../../bridge/frameBatcher';
import { FailureNotice, useActionFailure } from '../../app/actionFailure';
import { useToast } from '../../app/Toast';
import { useAppSettings } from '../../stores/appSettings';
import { useFaceJobs, useHeartbeat, useQueueStore, useUploadJobs, type QueueKind, type WaitNotice } from '../../stores/queue';
import { Alert, Badge, Button, Card, ConfirmDialog, EmptyCard, Icon, PageHeader, ProgressBar, Segmented, Stat } from '../../ui';
import {
  filterCounts,
  inFlight,
  isActive,
  isFailed,
  jobLabel,
  jobWait,
  noticeLines,
  offersRetry,
  passesFilter,
  statusBadge,
  tablePercent,
  waitText,
  type ActivityFilter,
} from './activity';
import { reportRetry, retryJobs } from './retry';
import { RowAction, ellipsis, tableHeader, tableRow } from './widgets';

const COLUMNS = '1.7fr 110px 1fr 80px 56px';
const grouped = new Intl.NumberFormat();

const FILTERS: { id: ActivityFilter; label: string }[] = [
  { id: 'all', label: 'All' },
  { id: 'running', label: 'Running' },
  { id: 'waiting', label: 'Waiting' },
  { id: 'pending', label: 'Queued' },
  { id: 'failed', label: 'Failed' },
  { id: 'completed', label: 'Done' },
];

export function ActivityJobRow({
  job,
  kind,
  wait = null,
  onRetry,
  onCancel,
}: {
  job: QueueJob;
  kind: QueueKind;
  /** What the job waits for, when it does. */
  wait?: WaitNotice | null;
  onRetry: () => void;
  onCancel: () => void;
}) {
  const badge = wait ? { kind: 'default' as const, text: 'waiting' } : statusBadge(job.status);
  const label = jobLabel(job);
  return (
    <div style={tableRow(COLUMNS)} data-testid="activity-row">
      <div style={{ display: 'flex', alignItems: 'center', gap: 8, minWidth: 0 }}>
        <Icon name={kind === 'upload' ? 'file' : 'scan'} size={14} style={{ color: 'var(--fg-3)', flexShrink: 0 }} />
        <span style={{ minWidth: 0 }}>
          <span title={job.file_path ?? job.photo_id ?? job.job_id} style={{ ...ellipsis, display: 'block' }}>
            {label}
          </span>
          {wait && (
            <span data-testid="job-wait" style={{ display: 'block', fontSize: 11, color: 'var(--fg-2)', whiteSpace: 'normal' }}>
              {waitText(wait)}
            </span>
          )}
        </span>
      </div>
      <div>
        <Badge kind={badge.kind} dot>
          {badge.text}
        </Badge>
      </div>
      <ProgressBar value={tablePercent(job)} height={3} color={isFailed(job) ? 'var(--red-fg)' : 'var(--white)'} />
      <div style={{ textAlign: 'right', fontFamily: 'var(--mono)', fontSize: 12 }}>{job.attempts ?? 0}</div>
      <div style={{ display: 'flex', justifyContent: 'flex-end' }}>
        {offersRetry(job) && <RowAction icon="refresh" title="Retry" onClick={onRetry} />}
        {isActive(job) && <RowAction icon="x" title="Cancel" danger onClick={onCancel} />}
      </div>
    </div>
  );
}

/**
 * Running and queued as the back end counts them, with the jobs that wait for a peer told apart:
 * a running attempt that waits is not running, and a held face job is not simply queued.
 */
function inFlightSub(running: number, waiting: number, pending: number): string {
  if (waiting === 0) return `${running} running · ${pending} queued`;
  const inRunning = Math.min(waiting, running);
  const inPending = Math.min(waiting - inRunning, pending);
  return `${running - inRunning} running · ${waiting} waiting · ${pending - inPending} queued`;
}

export function ActivityPage() {
  const [queue, setQueue] = useState<QueueKind>('upload');
  const [filter, setFilter] = useState<ActivityFilter>('all');
  const uploads = useUploadJobs();
  const faces = useFaceJobs();
  const allJobs = useQueueStore((s) => s.jobs);
  const h = useHeartbeat();
  const paused = useQueueStore((s) => (queue === 'upload' ? s.uploadPaused : s.facePaused));
  const { pause, resume, cancelJob, clearCompleted } = useQueueStore.getState();
  const quality = useAppSettings((s) => s.uploadQuality);
  const toast = useToast();

  const notices = useQueueStore((s) => s.notices);
  const records = queue === 'upload' ? uploads : faces;
  const counts = useMemo(() => filterCounts(records, notices), [records, notices]);
  const shown = useMemo(() => records.filter((j) => passesFilter(j, filter, notices)), [records, filter, notices]);
  const waitingOf = (k: QueueKind) => notices.waiting.reduce((n, w) => n + (k === 'upload' ? w.uploads : w.faces), 0);
  const failed = useMemo(() => records.filter(isFailed), [records]);
  // Failed as the filters and "Retry failed" count it, dead-lettered included, over both queues.
  const totals = useMemo(() => {
    let completed = 0;
    let failedBoth = 0;
    for (const j of allJobs.values()) {
      if (j.status === 'completed') completed++;
      else if (isFailed(j)) failedBoth++;
    }
    return { completed, failed: failedBoth };
  }, [allJobs]);
  const actions = useActionFailure('ActivityPage');
  // The loss a damaged journal caused is news once: it can be put away; the others last as long as their cause.
  const [lossSeen, setLossSeen] = useState(false);
  const lines = useMemo(() => noticeLines(notices).filter((l) => !(lossSeen && l.id === 'journal')), [notices, lossSeen]);
  const discardHeld = useQueueStore((s) => s.discardHeld);
  const [confirmDiscard, setConfirmDiscard] = useState(false);

  const retry = async (list: readonly QueueJob[]) => reportRetry(toast, await retryJobs(list, quality), 'job');

  return (
    <div style={{ maxWidth: 1280, margin: '0 auto', paddingBottom: 80 }}>
      <PageHeader
        title="Activity"
        subtitle="Live status of every upload and face-processing job."
        actions={
          <>
            <Button
              variant="secondary"
              icon={paused ? 'play' : 'pause'}
              onClick={actions.guard(paused ? `Resume ${queue}` : `Pause ${queue}`, () => (paused ? resume(queue) : pause(queue)))}
            >
              {paused ? `Resume ${queue}` : `Pause ${queue}`}
            </Button>
            {failed.length > 0 && (
              <Button variant="secondary" icon="refresh" onClick={() => void retry(failed)}>
                {`Retry failed (${failed.length})`}
              </Button>
            )}
            <Button variant="ghost" icon="trash" onClick={actions.guard('Clear completed', clearCompleted)}>
              Clear completed
            </Button>
          </>
        }
      />
      <div style={{ marginTop: -8, marginBottom: 12 }}>
        <FailureNotice text={actions.failure} onDismiss={actions.clear} />
      </div>
      {lines.map((line) => (
        <div key={line.id} data-testid="queue-notice" style={{ marginBottom: 12 }}>
          <Alert
            onDismiss={line.id === 'journal' ? () => setLossSeen(true) : undefined}
            action={
              line.discard && (
                <Button variant="secondary" size="sm" icon="trash" onClick={() => setConfirmDiscard(true)}>
                  Discard held jobs
                </Button>
              )
            }
          >
            {line.text}
          </Alert>
        </div>
      ))}
      <ConfirmDialog
        open={confirmDiscard}
        title="Discard the held jobs?"
        description="They are not queued again, even once the database is restored. Their files stay where they are."
        confirmLabel="Discard"
        variant="danger"
        onConfirm={() => {
          setConfirmDiscard(false);
          void actions.guard('Discard held jobs', discardHeld)();
        }}
        onCancel={() => setConfirmDiscard(false)}
      />
      <div style={{ display: 'grid', gridTemplateColumns: 'repeat(auto-fit, minmax(180px, 1fr))', gap: 14, marginBottom: 20 }}>
        <Card>
          <Stat
            label="Uploads in flight"
            value={inFlight(h.upload_running, h.upload_pending)}
            sub={inFlightSub(h.upload_running, waitingOf('upload'), h.upload_pending)}
          />
        </Card>
        <Card>
          <Stat
            label="Faces in flight"
            value={inFlight(h.face_running, h.face_pending)}
            sub={inFlightSub(h.face_running, waitingOf('face'), h.face_pending)}
          />
        </Card>
        <Card>
          <Stat label="Failed" value={grouped.format(totals.failed)} sub="across both queues" />
        </Card>
        <Card>
          <Stat label="Completed" value={grouped.format(totals.completed)} sub="this session" />
        </Card>
      </div>
      <div style={{ display: 'flex', justifyContent: 'space-between', alignItems: 'center', gap: 12, marginBottom: 14, flexWrap: 'wrap' }}>
        <Segmented
          label="Queue"
          value={queue}
          onChange={setQueue}
          options={[
            { id: 'upload', label: 'Uploads' },
            { id: 'face', label: 'Face processing' },
          ]}
        />
        <Segmented
          label="Status filter"
          value={filter}
          onChange={setFilter}
          options={FILTERS.map((f) => ({ ...f, count: counts[f.id] }))}
        />
      </div>
      {shown.length === 0 ? (
        <EmptyCard
          icon="activity"
          title="Nothing matches"
          description={
            records.length === 0
              ? 'No jobs in this queue yet. Drop photos into an event upload tab to get started.'
              : 'Try a different filter to see other jobs.'
          }
        />
      ) : (
        <Card padded={false}>
          <div style={tableHeader(COLUMNS)}>
            <span>Item</span>
            <span>Status</span>
            <span>Progress</span>
            <span style={{ textAlign: 'right' }}>Attempts</span>
            <span />
          </div>
          {shown.map((j) => (
            <ActivityJobRow
              key={j.job_id}
              job={j}
              kind={queue}
              wait={jobWait(j, notices)}
              onRetry={() => void retry([j])}
              onCancel={actions.guard('Cancel', () => cancelJob(j.job_id))}
            />
          ))}
        </Card>
      )}
    </div>
  );
}
