// The upload tab: pickers that queue files and folders, and this event's upload and face jobs.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { QueueJob } from '../../../bridge/frameBatcher';
import { errorMessage } from '../../../bridge/errors';
import { formatDuration, formatSpeed } from '../../../bridge/format';
import { invoke } from '../../../bridge/ipc';
import { useWindowEvent } from '../../../bridge/useWindowEvent';
import { countText, plural } from '../../../app/plural';
import { FailureNotice } from '../../../app/actionFailure';
import { useToast } from '../../../app/Toast';
import { useAppSettings } from '../../../stores/appSettings';
import { useFaceJobs, useHeartbeat, useQueueStore, useUploadJobs, useUploadStats } from '../../../stores/queue';
import { Badge, Button, Card, EmptyState, Icon, ProgressBar, Spinner } from '../../../ui';
import { baseName, isActive, isFailed, offersRetry } from '../../activity/activity';
import { useChipAside } from '../../activity/chipAside';
import { reportRetry, retryJobs } from '../../activity/retry';
import { RowAction, ellipsis, tableHeader, tableRow } from '../../activity/widgets';
import { FolderChoiceDialog } from './FolderChoiceDialog';
import {
  IMAGE_FILTER,
  failureText,
  faceCounts,
  isDuplicateRejection,
  isWalkOf,
  pushError,
  queuedNotice,
  rowPercent,
  uploadBadge,
  uploadCounts,
  walkNotice,
  type PendingWalk,
  type WalkPayload,
} from './uploader';

type Props = { eventId: string; onUploadComplete?: () => void };
type Mode = 'files' | 'folder' | 'tree';

const COLUMNS = '1.7fr 110px 1fr 56px 56px';
const MAX_ROWS = 50;
const FORCE_WINDOW_MS = 3000;
const grouped = new Intl.NumberFormat();

export function UploadQualityCard({ value, onChange }: { value: number; onChange: (v: number) => void }) {
  return (
    <Card>
      <div style={{ display: 'flex', alignItems: 'flex-start', gap: 12 }}>
        <Icon name="image" size={16} style={{ color: 'var(--fg-2)', marginTop: 2 }} />
        <div style={{ flex: 1 }}>
          <div style={{ fontSize: 15, fontWeight: 500 }}>Upload quality</div>
          <div style={{ fontSize: 13, color: 'var(--fg-2)', marginTop: 4 }}>
            JPEG re-encode quality applied before upload. Lower = smaller files, faster upload. PNG / RAW files pass through
            unchanged.
          </div>
        </div>
        {value >= 100 ? <Badge>Original</Badge> : <Badge kind="blue">{`${value}%`}</Badge>}
      </div>
      <input
        type="range"
        aria-label="Upload quality"
        min={10}
        max={100}
        step={5}
        value={value}
        onChange={(e) => onChange(Number(e.target.value))}
        style={{ width: '100%', marginTop: 16, accentColor: 'var(--white)' }}
      />
      <div style={{ display: 'flex', justifyContent: 'space-between', fontSize: 11, color: 'var(--fg-3)', fontFamily: 'var(--mono)' }}>
        <span>10% · smallest, lowest quality</span>
        <span>100% · original (no compression)</span>
      </div>
      <div style={{ fontSize: 12, color: 'var(--fg-3)', marginTop: 10 }}>
        Default 25% (¼ of original) suits gallery delivery. Photos already queued keep the quality they were enqueued at.
      </div>
    </Card>
  );
}

export function UploadModeTile({
  icon,
  title,
  hint,
  busy,
  onClick,
  badge,
}: {
  icon: string;
  title: string;
  hint: string;
  busy: boolean;
  onClick: () => void;
  badge?: string;
}) {
  return (
    <button
      type="button"
      onClick={onClick}
      disabled={busy}
      style={{
        display: 'flex',
        alignItems: 'flex-start',
        gap: 12,
        padding: 16,
        textAlign: 'left',
        background: 'var(--bg-2)',
        border: '1px solid var(--line-2)',
        borderRadius: 10,
        color: 'var(--fg)',
        cursor: busy ? 'wait' : 'pointer',
        opacity: busy ? 0.6 : 1,
      }}
    >
      <span style={{ width: 32, height: 32, borderRadius: 8, background: 'var(--bg-3)', display: 'flex', alignItems: 'center', justifyContent: 'center' }}>
        {busy ? <Spinner size={14} /> : <Icon name={icon} size={15} />}
      </span>
      <span style={{ flex: 1 }}>
        <span style={{ display: 'flex', alignItems: 'center', gap: 8, fontSize: 14, fontWeight: 500 }}>
          {title}
          {badge && <Badge kind="blue">{badge}</Badge>}
        </span>
        <span style={{ display: 'block', fontSize: 12, color: 'var(--fg-2)', marginTop: 4 }}>{hint}</span>
      </span>
    </button>
  );
}

export function UploadJobRow({ job, onRetry, onCancel }: { job: QueueJob; onRetry: () => void; onCancel: () => void }) {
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
        <Badge kind={uploadBadge(job.status)} dot>
          {job.status}
        </Badge>
      </div>
      {job.error ? (
        <span title={job.error} style={{ ...ellipsis, fontSize: 11, fontFamily: 'var(--mono)', color: 'var(--red-fg-soft)' }}>
          {job.error}
        </span>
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
      <div style={{ textAlign: 'right', fontFamily: 'var(--mono)', fontSize: 12 }}>{indeterminate ? '—' : `${percent}%`}</div>
      <div style={{ display: 'flex', justifyContent: 'flex-end' }}>
        {offersRetry(job) && <RowAction icon="refresh" title="Retry" onClick={onRetry} />}
        {isActive(job) && <RowAction icon="x" title="Cancel" danger onClick={onCancel} />}
      </div>
    </div>
  );
}

const chip = (colour: string) => ({ display: 'inline-flex', alignItems: 'center', gap: 5, fontSize: 12, color: colour }) as const;

function Figure({ label, value, colour }: { label: string; value: number; colour?: string }) {
  return (
    <div>
      <div style={{ fontSize: 11, color: 'var(--fg-3)' }}>{label}</div>
      <div style={{ fontFamily: 'var(--mono)', fontSize: 15, color: colour ?? 'var(--fg)' }}>{value}</div>
    </div>
  );
}

export function PhotoUploader({ eventId, onUploadComplete }: Props) {
  const allUploads = useUploadJobs();
  const allFaces = useFaceJobs();
  const uploads = useMemo(() => allUploads.filter((j) => j.event_id === eventId), [allUploads, eventId]);
  const faces = useMemo(() => allFaces.filter((j) => j.event_id === eventId), [allFaces, eventId]);
  const stats = useUploadStats(eventId);
  const h = useHeartbeat();
  const uploadPaused = useQueueStore((s) => s.uploadPaused);
  const facePaused = useQueueStore((s) => s.facePaused);
  const store = useQueueStore.getState();
  const quality = useAppSettings((s) => s.uploadQuality);
  const setQuality = useAppSettings((s) => s.setUploadQuality);
  const toast = useToast();

  // The progress card below shows what the chip would, where the chip would cover it.
  useChipAside(uploads.length > 0);
  const [busy, setBusy] = useState<Mode | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [errors, setErrors] = useState<string[]>([]);
  const [forceUntil, setForceUntil] = useState<number | null>(null);
  const [starting, setStarting] = useState(false);
  const [faceActivity, setFaceActivity] = useState(0);
  const [facePulse, setFacePulse] = useState(false);
  const [picked, setPicked] = useState<string[] | null>(null);
  const pendingWalk = useRef<PendingWalk | null>(null);
  // Summaries that came before the answer naming their batch, kept until it comes.
  const earlyWalks = useRef(new Map<string, WalkPayload>());

  const counts = uploadCounts(uploads);
  const fc = faceCounts(faces);
  const active = counts.pending + counts.running;
  const uploadActivity = h.upload_pending > 0 || h.upload_running > 0;
  const faceActivityNow = h.face_pending + h.face_running > 0;

  useEffect(() => {
    void store.ensureSubscribed().catch(() => {});
  }, [store]);

  const addError = useCallback((e: unknown) => {
    const text = failureText(e);
    console.error('[PhotoUploader]', text);
    setErrors((list) => pushError(list, text));
  }, []);

  const complete = useRef(onUploadComplete);
  complete.current = onUploadComplete;
  useWindowEvent<{ type?: string; kind?: string }>('queue-status', (p) => {
    if (p?.type === 'queue_drained' && p.kind === 'upload') complete.current?.();
  });
  useWindowEvent<{ type?: string; event_id?: string }>('face-progress', (p) => {
    if (p?.event_id === eventId && (p.type === 'face_enqueued' || p.type === 'face_started')) setFaceActivity(Date.now());
  });
  useWindowEvent<WalkPayload>('folder-walk', (p) => {
    if (!isWalkOf(p, eventId)) return;
    const walk = pendingWalk.current;
    if (walk && walk.batchId === p.batch_id) {
      pendingWalk.current = null;
      setNotice(walkNotice(walk, p));
    } else {
      earlyWalks.current.set(p.batch_id as string, p);
    }
  });

  useEffect(() => {
    if (faceActivity === 0) return;
    setFacePulse(true);
    const t = setTimeout(() => setFacePulse(false), 1500);
    return () => clearTimeout(t);
  }, [faceActivity]);

  useEffect(() => {
    if (!starting) return;
    if (uploads.length > 0) return setStarting(false);
    const t = setTimeout(() => setStarting(false), 5000);
    return () => clearTimeout(t);
  }, [starting, uploads.length]);

  useEffect(() => {
    if (forceUntil === null) return;
    if (active === 0) return setForceUntil(null);
    const t = setTimeout(() => setForceUntil(null), Math.max(0, forceUntil - Date.now()));
    return () => clearTimeout(t);
  }, [forceUntil, active]);

  const openDialog = (options: Record<string, unknown>) => invoke<string | string[] | null>('plugin:dialog|open', { options });

  const selectFiles = async () => {
    setBusy('files');
    setNotice(null);
    try {
      const answer = await openDialog({ directory: false, multiple: true, filters: [IMAGE_FILTER] });
      if (answer === null || answer === undefined) return setBusy(null);
      setPicked(Array.isArray(answer) ? answer : [answer]);
    } catch (e) {
      addError(e);
      setBusy(null);
    }
  };

  const queuePicked = async (folderName: string | null) => {
    const files = picked ?? [];
    setBusy('files');
    setStarting(true);
    let queued = 0;
    let skipped = 0;
    for (const path of files) {
      try {
        await store.enqueueFile(eventId, path, null, folderName, useAppSettings.getState().uploadQuality);
        queued++;
      } catch (e) {
        if (isDuplicateRejection(e)) skipped++;
        else addError(e);
      }
    }
    setNotice(queuedNotice(queued, folderName, skipped));
    setPicked(null);
    setBusy(null);
  };

  const selectFolder = async (recursive: boolean) => {
    setBusy(recursive ? 'tree' : 'folder');
    setNotice(null);
    const hadActive = active > 0;
    try {
      const answer = await openDialog({ directory: true, multiple: false });
      if (typeof answer !== 'string') return;
      setStarting(true);
      const r = await store.enqueueFolder(eventId, answer, recursive, null, useAppSettings.getState().uploadQuality);
      if (hadActive) toast.info('Added to current batch', 'New folder added — files queue and start uploading as discovered.');
      const walk = { batchId: r.batch_id, mode: recursive ? 'Folder tree' : 'Folder', hint: recursive ? ' · grouped by subfolder' : '' };
      const early = earlyWalks.current.get(r.batch_id);
      earlyWalks.current.clear();
      if (early) {
        pendingWalk.current = null;
        setNotice(walkNotice(walk, early));
      } else {
        pendingWalk.current = walk;
      }
    } catch (e) {
      addError(e);
    } finally {
      setBusy(null);
    }
  };

  const guarded = (label: string, run: () => Promise<unknown>) => async () => {
    try {
      await run();
    } catch (e) {
      console.error(`[PhotoUploader] ${label}:`, e);
      toast.error(`${label} failed`, errorMessage(e));
    }
  };

  // A file already in the event is no failure of the retry: it is skipped as at the first try.
  const retry = async (list: readonly QueueJob[]) => {
    const outcome = await retryJobs(list, useAppSettings.getState().uploadQuality);
    const failures = outcome.failures.filter((f) => !isDuplicateRejection(f.error));
    failures.forEach((f) => addError(f.error));
    reportRetry(toast, { ...outcome, failures }, 'file');
  };

  const failedWithPath = uploads.filter((j) => isFailed(j) && j.file_path);
  const retryFailed = guarded('Retry failed', () => retry(failedWithPath));

  const forceArmed = forceUntil !== null && active > 0;
  const stop = () => {
    if (forceUntil !== null && Date.now() < forceUntil) {
      toast.warning('Force-stopping…', `Aborting ${active} in-flight job${plural(active, '', 's')}.`);
      void guarded('Force-stop event', async () => {
        await store.forceAbortEvent(eventId);
        setForceUntil(null);
      })();
      return;
    }
    setForceUntil(Date.now() + FORCE_WINDOW_MS);
    toast.info('Cancelling…', `Signalling ${active} job${plural(active, '', 's')}. Click again within 3s to force-stop in-flight uploads.`);
    void guarded('Stop event', () => store.cancelEventJobs(eventId))();
  };

  const clearBy = (label: string, statuses: string[], noun: string) =>
    guarded(label, async () => {
      const n = store.clearByStatus(statuses);
      if (n > 0) toast.info('Cleared', countText(n, noun));
    });

  const anyPaused = uploadPaused || facePaused;
  const showFaceBlock = fc.queued + fc.running + fc.done + fc.failed > 0;

  return (
    <div style={{ display: 'flex', flexDirection: 'column', gap: 16 }}>
      <UploadQualityCard value={quality} onChange={setQuality} />
      <Card>
        <div style={{ fontSize: 15, fontWeight: 500 }}>Upload photos</div>
        <div style={{ fontSize: 13, color: 'var(--fg-2)', marginTop: 4 }}>
          Files and folders are queued in the background — uploads keep going if you switch tabs.
        </div>
        <div style={{ display: 'grid', gridTemplateColumns: 'repeat(auto-fit, minmax(220px, 1fr))', gap: 12, marginTop: 16 }}>
          <UploadModeTile icon="file" title="Select files" hint="Pick individual photos." busy={busy === 'files'} onClick={() => void selectFiles()} />
          <UploadModeTile
            icon="folder"
            title="Select folder"
            hint="All photos in one folder."
            busy={busy === 'folder'}
            onClick={() => void selectFolder(false)}
          />
          <UploadModeTile
            icon="folder"
            title="Folder tree"
            hint="Folder + every subfolder."
            badge="Recursive"
            busy={busy === 'tree'}
            onClick={() => void selectFolder(true)}
          />
        </div>
        {notice && (
          <div
            role="status"
            style={{
              display: 'flex',
              alignItems: 'center',
              gap: 8,
              marginTop: 14,
              padding: '10px 12px',
              borderRadius: 8,
              fontSize: 13,
              color: 'var(--blue-fg-soft)',
              background: 'rgba(59,130,246,0.08)',
              border: '1px solid rgba(59,130,246,0.25)',
            }}
          >
            <Icon name="info" size={14} />
            {notice}
          </div>
        )}
      </Card>

      {uploads.length === 0 && starting && (
        <Card>
          <div style={{ display: 'flex', alignItems: 'center', gap: 10, fontSize: 13, color: 'var(--fg-2)' }}>
            <Spinner size={14} />
            Starting upload — first files appear in a moment.
          </div>
        </Card>
      )}

      {uploads.length > 0 && (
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
          {counts.running + counts.pending + counts.done + counts.duplicates + counts.failed > 0 && (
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
              {counts.duplicates > 0 && (
                <span style={chip('var(--amber-fg)')}>{`${counts.duplicates} duplicate${plural(counts.duplicates, '', 's')}`}</span>
              )}
              {counts.failed > 0 && <span style={chip('var(--red-fg)')}>{`${counts.failed} failed`}</span>}
            </div>
          )}
          {showFaceBlock && (
            <div style={{ marginTop: 16, padding: 12, border: '1px solid var(--line)', borderRadius: 8, background: 'var(--bg-2)' }}>
              <div style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
                <Icon name="cpu" size={14} style={{ color: 'var(--violet-fg)' }} />
                <span style={{ fontSize: 13, fontWeight: 500 }}>Face processing (this event)</span>
                {facePulse && (
                  <span
                    title="A face job just started — upload→face cascade live"
                    style={{ width: 6, height: 6, borderRadius: '50%', background: 'var(--green-fg)' }}
                  />
                )}
                {facePaused && <Badge kind="amber">Paused</Badge>}
                <span style={{ flex: 1 }} />
                <span style={{ fontFamily: 'var(--mono)', fontSize: 12 }}>{`${fc.done}/${fc.total}`}</span>
              </div>
              <div style={{ display: 'grid', gridTemplateColumns: 'repeat(4, 1fr)', gap: 8, marginTop: 10 }}>
                <Figure label="Queued" value={fc.queued} />
                <Figure label="Running" value={fc.running} colour="var(--violet-fg)" />
                <Figure label="Done" value={fc.done} colour="var(--green-fg)" />
                <Figure label="Failed" value={fc.failed} colour="var(--red-fg)" />
              </div>
            </div>
          )}
          <div style={{ display: 'flex', gap: 8, flexWrap: 'wrap', marginTop: 16 }}>
            <Button
              size="sm"
              variant={uploadPaused ? 'primary' : 'secondary'}
              icon={uploadPaused ? 'play' : 'pause'}
              disabled={!uploadActivity && !uploadPaused}
              onClick={
                uploadPaused ? guarded('Resume uploads', () => store.resume('upload')) : guarded('Pause uploads', () => store.pause('upload'))
              }
            >
              {uploadPaused ? 'Resume uploads' : 'Pause uploads'}
            </Button>
            {(faces.length > 0 || faceActivityNow) && (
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
            {!anyPaused && (uploadActivity || faceActivityNow) && (
              <Button size="sm" variant="ghost" icon="pause" onClick={guarded('Pause all', () => store.pauseAll())}>
                Pause all
              </Button>
            )}
            {active > 0 && (
              <Button size="sm" variant="danger" icon="x" onClick={stop}>
                {forceArmed ? `Force stop (${active})` : `Stop this event (${active})`}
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
          <div style={{ marginTop: 12, fontSize: 11, fontFamily: 'var(--mono)', color: 'var(--fg-3)' }}>
            {`global: ${h.upload_running} up, ${h.face_running} face · tune in Settings → Processing Queue`}
          </div>
        </Card>
      )}

      {uploads.length === 0 ? (
        <Card>
          <EmptyState icon="upload" title="No uploads yet" description="Pick a mode above to start dropping photos into this event." />
        </Card>
      ) : (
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
              onRetry={() => void retry([j])}
              onCancel={guarded('Cancel', () => store.cancelJob(j.job_id))}
            />
          ))}
          {uploads.length > MAX_ROWS && (
            <div style={{ padding: '10px 14px', fontSize: 12, color: 'var(--fg-3)' }}>{`… and ${grouped.format(uploads.length - MAX_ROWS)} more`}</div>
          )}
        </Card>
      )}

      {errors.length > 0 && (
        <Card>
          <div style={{ display: 'flex', flexDirection: 'column', gap: 8 }}>
            {errors.slice(0, 3).map((text, i) => (
              <FailureNotice
                key={`${i}-${text}`}
                text={text}
                margin={0}
                onDismiss={() => setErrors((list) => list.filter((_, k) => k !== i))}
              />
            ))}
            {errors.length > 3 && <div style={{ fontSize: 12, color: 'var(--fg-3)' }}>{`… and ${errors.length - 3} more`}</div>}
          </div>
        </Card>
      )}

      <FolderChoiceDialog
        open={picked !== null}
        eventId={eventId}
        fileCount={picked?.length ?? 0}
        onCancel={() => {
          setPicked(null);
          setBusy(null);
        }}
        onConfirm={(name) => void queuePicked(name)}
      />
    </div>
  );
}
