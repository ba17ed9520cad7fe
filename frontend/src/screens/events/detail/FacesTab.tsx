// The faces tab: the recognition server, face processing of the event and its face jobs.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useQuery } from '@tanstack/react-query';
import type { QueueJob } from '../../../bridge/frameBatcher';
import { errorMessage } from '../../../bridge/errors';
import { commands } from '../../../bridge/commands.gen';
import { queryClient, queryKeys } from '../../../bridge/queryClient';
import { sidecarFetch } from '../../../bridge/sidecar';
import { useWindowEvent } from '../../../bridge/useWindowEvent';
import { FailureNotice, useActionFailure } from '../../../app/actionFailure';
import { countText } from '../../../app/plural';
import { useToast } from '../../../app/Toast';
import { useAppSettings } from '../../../stores/appSettings';
import { useFaceJobs, useQueueStore } from '../../../stores/queue';
import { Badge, Button, Card, EmptyState, Icon, ProgressBar, Stat } from '../../../ui';
import { isActive, isFailed, offersRetry } from '../../activity/activity';
import { useChipAside } from '../../activity/chipAside';
import { reportRetry, retryJobs } from '../../activity/retry';
import { RowAction, ellipsis, tableHeader, tableRow } from '../../activity/widgets';
import { usePhotos } from './photos';
import { FaceGroupsCard } from './FaceGroupsCard';
import {
  applyFaceEvent,
  applySidecarProgress,
  applyStatsAnswer,
  faceJobLabel,
  loadPanel,
  photosOfJobs,
  serverFailure,
  type ServerStatusReport,
  statsFigures,
  waitingPhotos,
  statusFromState,
  type EventStats,
  type Progress,
  type ServerStatus,
} from './faces';

const grouped = new Intl.NumberFormat();
const POLL_MS = 10_000;
const JOB_COLUMNS = '1.6fr 110px 1fr 80px 56px';
const MAX_ROWS = 100;

type JobFilter = 'all' | 'pending' | 'running' | 'completed' | 'failed';
const passes = (j: QueueJob, f: JobFilter) => (f === 'all' ? true : f === 'failed' ? isFailed(j) : j.status === f);

export function FilterPill({ label, count, active, onClick }: { label: string; count: number; active: boolean; onClick: () => void }) {
  return (
    <button
      type="button"
      aria-pressed={active}
      onClick={onClick}
      style={{
        display: 'inline-flex',
        alignItems: 'center',
        gap: 6,
        height: 26,
        padding: '0 10px',
        borderRadius: 6,
        border: 'none',
        fontSize: 12,
        background: active ? 'var(--bg-3)' : 'transparent',
        color: active ? 'var(--fg)' : 'var(--fg-2)',
      }}
    >
      {label}
      <span style={{ fontFamily: 'var(--mono)', fontSize: 11, color: 'var(--fg-3)' }}>{count}</span>
    </button>
  );
}

export function FaceJobRow({
  job,
  label = faceJobLabel(job, new Map()),
  onRetry,
  onCancel,
}: {
  job: QueueJob;
  label?: string;
  onRetry: () => void;
  onCancel: () => void;
}) {
  const kind = job.status === 'completed' ? 'live' : isFailed(job) ? 'red' : isActive(job) ? 'blue' : 'default';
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
          {job.status}
        </Badge>
      </div>
      {job.error ? (
        <span title={job.error} style={{ ...ellipsis, fontSize: 11, fontFamily: 'var(--mono)', color: '#fca5a5' }}>
          {job.error}
        </span>
      ) : (
        <ProgressBar value={value} height={3} color={isFailed(job) ? '#f87171' : '#fff'} />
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
            {`${countText(photosOfJobs(jobs), 'photo')} · ${c.running} running · ${c.pending} queued · ${c.failed} failed`}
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
          <div style={{ display: 'inline-flex', gap: 2, padding: 2, marginTop: 14, border: '1px solid var(--line-2)', borderRadius: 8 }}>
            {(
              [
                ['all', 'All'],
                ['pending', 'Pending'],
                ['running', 'Running'],
                ['completed', 'Completed'],
                ['failed', 'Failed'],
              ] as [JobFilter, string][]
            ).map(([id, label]) => (
              <FilterPill key={id} label={label} count={c[id]} active={filter === id} onClick={() => setFilter(id)} />
            ))}
          </div>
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

const box = (fg: string, bg: string, border: string) =>
  ({ display: 'flex', alignItems: 'center', gap: 8, padding: '10px 12px', borderRadius: 8, fontSize: 13, color: fg, background: bg, border: `1px solid ${border}` }) as const;

export function FacesTab({ eventId }: { eventId: string }) {
  const key = queryKeys.eventStats(eventId);
  const fetchStats = useCallback(() => commands.get_event_stats<EventStats>({ eventId }), [eventId]);
  const stats = useQuery({ queryKey: key, queryFn: fetchStats });
  // The tab shows the face work of its own, and the floating chip would sit over the face groups'
  // "Run matching" at the bottom right.
  useChipAside(true);
  const faceJobs = useFaceJobs();
  const waitingCount = useMemo(() => waitingPhotos(faceJobs, eventId), [faceJobs, eventId]);
  const [prog, setProgState] = useState<Progress>({ running: false, progress: 0, highest: 0 });
  // The latest progress, so that a rule can be applied and its outcome read at once.
  const progRef = useRef(prog);
  const setProg = useCallback((rule: (p: Progress) => Progress) => {
    progRef.current = rule(progRef.current);
    setProgState(progRef.current);
  }, []);
  const [status, setStatus] = useState<ServerStatus>('checking');
  const [serverError, setServerError] = useState<string | null>(null);
  const [startingServer, setStartingServer] = useState(false);
  const processing = useActionFailure('FacesTab');
  const [load, setLoad] = useState<unknown>(null);
  const alive = useRef(true);

  // The tab's own statistics request: its answer may move the running view.
  const ownStats = useCallback(async () => {
    try {
      const s = await queryClient.fetchQuery({ queryKey: key, queryFn: fetchStats, staleTime: 0 });
      if (alive.current) setProg((p) => applyStatsAnswer(p, s));
    } catch {
      // The figures keep their last value.
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [eventId, fetchStats]);

  useEffect(() => {
    alive.current = true;
    // The detail page's placeholder from the event record is no answer: ask at once then.
    const cached = queryClient.getQueryState(key);
    if (!cached || cached.dataUpdateCount === 0 || Date.now() - cached.dataUpdatedAt > 60_000) void ownStats();
    commands.get_python_server_status<ServerStatusReport>()
      .then((s) => {
        const next = statusFromState(s?.state, false);
        if (alive.current && next) setStatus(next);
        if (alive.current) setServerError(serverFailure(s));
      })
      .catch(() => {});
    return () => {
      alive.current = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [eventId]);

  useWindowEvent<ServerStatusReport>('python-server-status', (p) => {
    const next = statusFromState(p?.state, true);
    if (next) setStatus(next);
    if (next) setServerError(serverFailure(p));
  });
  useWindowEvent<{ total_photos?: unknown; processed_photos?: unknown }>('face-processing', (p) => {
    const r = applyFaceEvent(progRef.current, p ?? {});
    setProg(() => r.state);
    if (r.refetch) void ownStats();
  });

  // The sidecar poll: while the page is visible, every 10 s and at once when it shows again.
  useEffect(() => {
    let timer: ReturnType<typeof setInterval> | null = null;
    const pass = async () => {
      try {
        const health = await sidecarFetch('/health');
        if (!alive.current) return;
        if (!health.ok) return setLoad(null);
        try {
          const r = await sidecarFetch('/performance-status');
          if (r.ok) {
            const body = await r.json();
            if (alive.current) setLoad(body);
          }
        } catch {
          // The panel keeps what it showed.
        }
        try {
          // Through the program: the sidecar tells an event's progress only to the holder of its secret.
          const body = await commands.get_sidecar_event_progress<unknown>({ eventId });
          if (alive.current) setProg((p) => applySidecarProgress(p, body));
        } catch {
          // Progress comes from the other sources.
        }
      } catch {
        if (alive.current) setLoad(null);
      }
    };
    const start = () => {
      if (timer) return;
      void pass();
      timer = setInterval(() => {
        if (document.visibilityState !== 'hidden') void pass();
      }, POLL_MS);
    };
    const stop = () => {
      if (timer) clearInterval(timer);
      timer = null;
    };
    const onVisibility = () => (document.visibilityState === 'hidden' ? stop() : start());
    if (document.visibilityState !== 'hidden') start();
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      stop();
      document.removeEventListener('visibilitychange', onVisibility);
    };
  }, [eventId]);

  // The start only starts the supervisor: whether the server came up, and why not, arrives with
  // its status events.
  const startServer = async () => {
    setStartingServer(true);
    setStatus('checking');
    setServerError(null);
    try {
      await commands.start_python_server<boolean>();
      // A supervisor that was already running writes no new status: read the one it has.
      const now = await commands.get_python_server_status<ServerStatusReport>().catch(() => null);
      const next = statusFromState(now?.state, true);
      if (alive.current && next) {
        setStatus(next);
        setServerError(serverFailure(now));
      }
    } catch (e) {
      console.error('[FacesTab] Start server failed:', e);
      if (alive.current) {
        setStatus('offline');
        setServerError(errorMessage(e));
      }
    } finally {
      if (alive.current) setStartingServer(false);
    }
  };

  const startProcessing = (force: boolean, label: string) =>
    processing.guard(label, async () => {
      setProg((p) => ({ ...p, running: true, progress: 0 }));
      try {
        await commands.enqueue_event_face_processing({ eventId, forceReprocess: force });
        setTimeout(() => alive.current && void ownStats(), 1500);
      } catch (e) {
        if (alive.current) setProg((p) => ({ ...p, running: false }));
        throw e;
      }
    })();

  const loaded = stats.data !== undefined && stats.isFetched;
  const { T, F, P, pct, allDone, waiting } = statsFigures(stats.data, waitingCount);
  // Jobs of the event still queued keep the view running whatever the last statistics said.
  const running = prog.running || waiting > 0;
  const shownProgress = waiting > 0 ? pct : prog.progress;
  const online = status === 'online';
  const panel = online && load ? loadPanel(load) : null;
  const iconColour = online ? '#4ade80' : status === 'offline' ? '#f87171' : 'var(--fg-3)';

  return (
    <div style={{ display: 'flex', flexDirection: 'column', gap: 16 }}>
      <Card>
        <div style={{ display: 'flex', alignItems: 'center', gap: 12 }}>
          <span style={{ width: 36, height: 36, borderRadius: 9, background: 'var(--bg-3)', display: 'flex', alignItems: 'center', justifyContent: 'center' }}>
            <Icon name="cpu" size={16} style={{ color: iconColour }} />
          </span>
          <div style={{ flex: 1 }}>
            <div style={{ fontSize: 14, fontWeight: 500 }}>Face recognition server</div>
            <div style={{ fontSize: 12, color: 'var(--fg-3)' }}>Python · InsightFace</div>
          </div>
          {online ? (
            <Badge kind="live" dot>
              Ready
            </Badge>
          ) : status === 'offline' ? (
            <Badge kind="red" dot>
              Offline
            </Badge>
          ) : (
            <Badge kind="amber" dot>
              Checking…
            </Badge>
          )}
          {status === 'offline' && (
            <Button size="sm" variant="secondary" icon="refresh" loading={startingServer} onClick={() => void startServer()}>
              Start server
            </Button>
          )}
        </div>
        {status === 'offline' && <FailureNotice text={serverError && `Last error: ${serverError}`} />}
        {panel && (
          <div
            data-testid="machine-load"
            style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', gap: 12, marginTop: 14, paddingTop: 14, borderTop: '1px solid var(--line)' }}
          >
            <div style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
              <Icon name="cpu" size={14} style={{ color: panel.gpu ? '#4ade80' : '#60a5fa' }} />
              <span style={{ fontSize: 13, fontWeight: 500 }}>{panel.title}</span>
              <span style={{ fontSize: 12, fontFamily: 'var(--mono)', color: 'var(--fg-2)' }}>{panel.detail}</span>
            </div>
            <div style={{ display: 'flex', gap: 12, fontSize: 11, fontFamily: 'var(--mono)', color: 'var(--fg-2)' }}>
              {panel.figures.map((f) => (
                <span key={f}>{f}</span>
              ))}
            </div>
          </div>
        )}
      </Card>

      <div style={{ display: 'grid', gridTemplateColumns: 'repeat(auto-fit, minmax(180px, 1fr))', gap: 14 }}>
        <Card>
          <Stat label="Total photos" value={loaded ? grouped.format(T) : '—'} />
        </Card>
        <Card>
          <Stat label="Faces detected" value={loaded ? grouped.format(F) : '—'} />
        </Card>
        <Card>
          <Stat label="Processed" value={loaded ? `${pct}%` : '—'} sub={loaded ? (T > 0 ? `${P}/${T} photos` : 'Upload photos first') : undefined} />
        </Card>
      </div>

      <Card>
        <div style={{ display: 'flex', alignItems: 'center', gap: 10, marginBottom: 14 }}>
          <span style={{ fontSize: 15, fontWeight: 500 }}>Face processing</span>
          {running && (
            <Badge kind="blue" dot>
              Running
            </Badge>
          )}
        </div>
        {running ? (
          <div style={{ display: 'flex', flexDirection: 'column', gap: 10 }}>
            <div style={{ display: 'flex', justifyContent: 'space-between', fontSize: 13 }}>
              <span>{shownProgress < 100 ? 'Processing faces…' : 'Finalising…'}</span>
              <span style={{ fontFamily: 'var(--mono)' }}>{`${shownProgress}%`}</span>
            </div>
            <ProgressBar value={shownProgress} />
            <div style={{ display: 'flex', justifyContent: 'space-between', fontSize: 11, fontFamily: 'var(--mono)', color: 'var(--fg-2)' }}>
              <span>{`${P} / ${T} photos`}</span>
              <span>{`${F} faces found`}</span>
            </div>
            <div style={box('#93c5fd', 'rgba(59,130,246,0.08)', 'rgba(59,130,246,0.25)')}>
              <Icon name="info" size={14} />
              Detection runs in the background — switch tabs freely, progress is preserved.
            </div>
          </div>
        ) : T === 0 ? (
          <EmptyState icon="image" title="No photos uploaded yet" description="Add photos in the Upload tab to enable face processing." />
        ) : allDone ? (
          <div style={{ display: 'flex', flexDirection: 'column', gap: 12, alignItems: 'flex-start' }}>
            <div style={{ ...box('#86efac', 'rgba(34,197,94,0.08)', 'rgba(34,197,94,0.25)'), alignSelf: 'stretch' }}>
              <Icon name="check" size={14} />
              {`All ${T} photos processed · ${F} faces detected.`}
            </div>
            <Button variant="secondary" icon="refresh" disabled={!online} onClick={() => void startProcessing(true, 'Reprocess all photos')}>
              Reprocess all photos
            </Button>
          </div>
        ) : (
          <div style={{ display: 'flex', flexDirection: 'column', gap: 12, alignItems: 'flex-start' }}>
            {P > 0 && (
              <div style={{ alignSelf: 'stretch', display: 'flex', flexDirection: 'column', gap: 8 }}>
                <div style={{ display: 'flex', justifyContent: 'space-between', fontSize: 13 }}>
                  <span>
                    {'Partially processed · '}
                    <span style={{ fontFamily: 'var(--mono)' }}>{`${P}/${T}`}</span>
                  </span>
                  <span style={{ fontFamily: 'var(--mono)' }}>{`${pct}%`}</span>
                </div>
                <ProgressBar value={pct} />
              </div>
            )}
            <Button icon="users" disabled={!online} title={online ? undefined : 'Start the Python server first'} onClick={() => void startProcessing(false, P > 0 ? 'Resume processing' : 'Start face processing')}>
              {P > 0 ? 'Resume processing' : 'Start face processing'}
            </Button>
          </div>
        )}
        <FailureNotice text={processing.failure} onDismiss={processing.clear} />
      </Card>

      <FaceJobsCard eventId={eventId} />
      <FaceGroupsCard eventId={eventId} />
    </div>
  );
}
