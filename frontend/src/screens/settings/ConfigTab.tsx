// Updates, worker limits, the clustering threshold, backend figures and the data wipes.
import { useEffect, useState } from 'react';
import { useQuery } from '@tanstack/react-query';
import { commands } from '../../bridge/commands';
import { errorKind, errorMessage } from '../../bridge/errors';
import { queryKeys } from '../../bridge/queryClient';
import { useToast } from '../../app/Toast';
import { useAppSettings } from '../../stores/appSettings';
import { useAuthStore } from '../../stores/auth';
import { useQueueStore, type QueueKind } from '../../stores/queue';
import { Alert, Badge, Button, Card, ConfirmDialog, Icon, Stat } from '../../ui';
import { QUEUE_LIMIT_MAX, QUEUE_LIMIT_MIN } from './concurrency';
import { UpdateCard } from '../../updater/UpdateCard';
import { formatBytes } from './format';
import { WIPES, WIPE_TILES, afterWipe, type WipeAction } from './wipes';

export const STATS_REFRESH_MS = 30_000;
const userNumber = new Intl.NumberFormat();
const small = { fontSize: 11, color: 'var(--fg-3)' } as const;

function CardTitle({ title, text }: { title: string; text: string }) {
  return (
    <>
      <div style={{ fontSize: 15, fontWeight: 500 }}>{title}</div>
      <div style={{ fontSize: 13, color: 'var(--fg-2)', marginTop: 4 }}>{text}</div>
    </>
  );
}

type SliderProps = {
  label: string;
  description: string;
  icon: string;
  left: string;
  right: string;
  recommendation: string;
  value: number;
  onChange: (v: number) => void;
};

function ConcurrencySlider({ label, description, icon, left, right, recommendation, value, onChange }: SliderProps) {
  return (
    <div style={{ border: '1px solid var(--line)', borderRadius: 'var(--r)', padding: 14, background: 'var(--bg)' }}>
      <div style={{ display: 'flex', justifyContent: 'space-between', alignItems: 'flex-start', gap: 12 }}>
        <div style={{ display: 'flex', gap: 10 }}>
          <div
            style={{
              width: 28,
              height: 28,
              borderRadius: 7,
              background: 'var(--bg-3)',
              display: 'flex',
              alignItems: 'center',
              justifyContent: 'center',
              flexShrink: 0,
            }}
          >
            <Icon name={icon} size={14} />
          </div>
          <div>
            <div style={{ fontSize: 13, fontWeight: 500 }}>{label}</div>
            <div style={{ fontSize: 12, color: 'var(--fg-2)', marginTop: 2 }}>{description}</div>
          </div>
        </div>
        <Badge>{value} concurrent</Badge>
      </div>
      <input
        type="range"
        min={QUEUE_LIMIT_MIN}
        max={QUEUE_LIMIT_MAX}
        step={1}
        aria-label={label}
        value={value}
        onChange={(e) => onChange(Number(e.target.value))}
        style={{ width: '100%', marginTop: 12 }}
      />
      <div style={{ display: 'flex', justifyContent: 'space-between', ...small }}>
        <span>
          {QUEUE_LIMIT_MIN} · {left}
        </span>
        <span>
          {QUEUE_LIMIT_MAX} · {right}
        </span>
      </div>
      <div style={{ ...small, marginTop: 4 }}>{recommendation}</div>
    </div>
  );
}

function PerformanceCard() {
  const uploadLimit = useQueueStore((s) => s.uploadConcurrency);
  const faceLimit = useQueueStore((s) => s.faceConcurrency);
  const setConcurrency = useQueueStore((s) => s.setConcurrency);
  const toast = useToast();
  const [upload, setUpload] = useState(uploadLimit);
  const [face, setFace] = useState(faceLimit);
  const [saving, setSaving] = useState(false);

  useEffect(() => setUpload(uploadLimit), [uploadLimit]);
  useEffect(() => setFace(faceLimit), [faceLimit]);

  const save = async () => {
    setSaving(true);
    try {
      const changes: [QueueKind, number, number][] = [
        ['upload', upload, uploadLimit],
        ['face', face, faceLimit],
      ];
      for (const [kind, value, limit] of changes) if (value !== limit) await setConcurrency(kind, value);
      toast.success('Settings saved', `Upload ${upload} · Face ${face}`);
    } catch (e) {
      toast.error('Could not save', errorMessage(e));
    } finally {
      setSaving(false);
    }
  };

  return (
    <Card>
      <CardTitle
        title="Performance"
        text="How many uploads and face-processing jobs run in parallel. Bigger numbers ship faster but use more RAM and GPU."
      />
      <div style={{ display: 'flex', flexDirection: 'column', gap: 18, marginTop: 16 }}>
        <ConcurrencySlider
          label="Upload concurrency"
          description="Photos uploaded to R2 in parallel."
          icon="upload"
          left="Slow, low RAM"
          right="Fast, high RAM"
          recommendation="5–10 for most studios."
          value={upload}
          onChange={setUpload}
        />
        <ConcurrencySlider
          label="Face processing concurrency"
          description="Photos sent to the Python server for face detection in parallel."
          icon="cpu"
          left="Stable, slow"
          right="Fast, GPU heavy"
          recommendation="2–6 for stable GPU runs."
          value={face}
          onChange={setFace}
        />
      </div>
      <div style={{ display: 'flex', justifyContent: 'flex-end', marginTop: 16 }}>
        <Button icon="check" loading={saving} disabled={upload === uploadLimit && face === faceLimit} onClick={() => void save()}>
          Save settings
        </Button>
      </div>
    </Card>
  );
}

function FaceClusteringCard() {
  const threshold = useAppSettings((s) => s.clusteringThreshold);
  const setThreshold = useAppSettings((s) => s.setClusteringThreshold);
  const p = Math.round(threshold * 100);
  return (
    <Card>
      <CardTitle
        title="Face clustering"
        text={`How tightly faces must match to be grouped into the same person. Affects the desktop "Faces" tab only — guest face matching on the public gallery uses the server's own threshold (currently 45%).`}
      />
      <div style={{ display: 'flex', alignItems: 'center', gap: 12, marginTop: 16 }}>
        <span style={{ minWidth: 110, fontSize: 13 }}>Similarity ≥ {p}%</span>
        <input
          type="range"
          min={0.3}
          max={0.95}
          step={0.05}
          aria-label="Similarity threshold"
          value={threshold}
          onChange={(e) => setThreshold(Number(e.target.value))}
          style={{ flex: 1 }}
        />
        <Badge>{p}%</Badge>
      </div>
      <div style={{ display: 'flex', justifyContent: 'space-between', marginTop: 6, ...small }}>
        <span>30% · loose, may merge lookalikes</span>
        <span>95% · strict, may split same person</span>
      </div>
      <div style={{ ...small, marginTop: 8 }}>
        Default 45% mirrors the server's matching number for visual consistency. 60% is the standard InsightFace setting if
        you find 45% over-merges different people.
      </div>
    </Card>
  );
}


function BackendStatsCard() {
  const isAdmin = useAuthStore((s) => s.user?.isAdmin === true);
  const mongo = useQuery({
    queryKey: queryKeys.mongoStats(),
    queryFn: () => commands.get_mongo_stats(),
    refetchInterval: STATS_REFRESH_MS,
    enabled: isAdmin,
  });
  const qdrant = useQuery({
    queryKey: queryKeys.qdrantStats(),
    queryFn: () => commands.get_qdrant_stats(),
    refetchInterval: STATS_REFRESH_MS,
    retry: false,
    enabled: isAdmin,
  });
  // Both commands refuse anyone else as Forbidden; zeros in their place would read as an empty studio.
  const forbidden = !isAdmin || [mongo.error, qdrant.error].some((e) => errorKind(e) === 'forbidden');
  const count = (q: typeof mongo | typeof qdrant, v: number | undefined) =>
    q.isPending ? '—' : userNumber.format(q.data ? Number(v) || 0 : 0);
  const m = mongo.data;
  const qd = qdrant.data;
  const figures: { label: string; value: string; sub?: string }[] = [
    { label: 'MongoDB events', value: count(mongo, m?.events), sub: m ? `${userNumber.format(m.events_for_user)} mine` : undefined },
    { label: 'MongoDB photos', value: count(mongo, m?.photos) },
    { label: 'MongoDB faces', value: count(mongo, m?.faces) },
    { label: 'Users', value: count(mongo, m?.users) },
    {
      label: 'DB size',
      value: mongo.isPending ? '—' : formatBytes(m?.data_size_bytes ?? 0),
      sub: m ? `${formatBytes(m.storage_size_bytes)} on disk · ${formatBytes(m.index_size_bytes)} indexes` : undefined,
    },
    {
      label: 'Qdrant points',
      value: count(qdrant, qd?.points_count),
      sub: qd ? `${userNumber.format(qd.indexed_vectors_count)} indexed` : undefined,
    },
    { label: 'Qdrant segments', value: count(qdrant, qd?.segments_count), sub: qd ? `${qd.vector_dimensions}-d vectors` : undefined },
    { label: 'Qdrant status', value: qdrant.isPending ? '—' : (qd?.status ?? 'offline') },
  ];
  const refresh = () => {
    void mongo.refetch();
    void qdrant.refetch();
  };
  return (
    <Card>
      <div style={{ display: 'flex', justifyContent: 'space-between', alignItems: 'flex-start', gap: 16 }}>
        <div>
          <CardTitle title="Backend stats" text="Live counts from MongoDB and Qdrant. Refreshes every 30 seconds." />
        </div>
        {!forbidden && (
          <Button variant="ghost" size="sm" icon="refresh" onClick={refresh}>
            Refresh
          </Button>
        )}
      </div>
      {forbidden ? (
        <Alert tone="note" style={{ marginTop: 14, fontSize: 13 }}>
          These figures are for administrators: they cover every studio in the database. Sign in as an admin user to see them.
        </Alert>
      ) : (
        <div style={{ display: 'grid', gridTemplateColumns: 'repeat(auto-fit, minmax(180px, 1fr))', gap: 14, marginTop: 16 }}>
          {figures.map((f) => (
            <Stat key={f.label} label={f.label} value={f.value} sub={f.sub} />
          ))}
        </div>
      )}
    </Card>
  );
}

function DataManagementCard() {
  const isAdmin = useAuthStore((s) => s.user?.isAdmin === true);
  const toast = useToast();
  const [pending, setPending] = useState<WipeAction | null>(null);
  const [running, setRunning] = useState(false);

  const confirm = async () => {
    if (!pending) return;
    const wipe = WIPES[pending];
    setRunning(true);
    try {
      const text = await commands[wipe.command]();
      if (typeof text === 'string' && text !== '') toast.success('Done', text);
      else toast.success('Cleared');
    } catch (e) {
      toast.error('Clear failed', errorMessage(e));
    } finally {
      // A wipe that failed part-way removed some of it all the same.
      afterWipe(pending);
      setRunning(false);
      setPending(null);
    }
  };

  const inert = isAdmin ? {} : { opacity: 0.5, cursor: 'not-allowed', pointerEvents: 'none' as const };
  const start = (a: WipeAction) => isAdmin && setPending(a);
  const dialog = pending ? WIPES[pending] : null;
  return (
    <Card>
      <CardTitle title="Data management" text="Wipe individual storage backends or the entire dataset. Admin only." />
      {!isAdmin && (
        <Alert tone="note" style={{ marginTop: 14, fontSize: 13 }}>
          Sign in as an admin user to enable these actions.
        </Alert>
      )}
      <div style={{ display: 'grid', gridTemplateColumns: 'repeat(auto-fit, minmax(220px, 1fr))', gap: 12, marginTop: 16 }}>
        {WIPE_TILES.map((t) => (
          <button
            key={t.action}
            type="button"
            disabled={!isAdmin}
            aria-disabled={!isAdmin}
            onClick={() => start(t.action)}
            style={{
              display: 'flex',
              gap: 12,
              alignItems: 'flex-start',
              textAlign: 'left',
              padding: 14,
              borderRadius: 'var(--r)',
              border: '1px solid var(--line)',
              background: 'var(--bg)',
              color: 'var(--fg)',
              cursor: 'pointer',
              ...inert,
            }}
          >
            <div
              style={{
                width: 32,
                height: 32,
                borderRadius: 8,
                flexShrink: 0,
                display: 'flex',
                alignItems: 'center',
                justifyContent: 'center',
                color: 'var(--red-fg)',
                background: 'rgba(239,68,68,0.08)',
              }}
            >
              <Icon name="trash" size={15} />
            </div>
            <div>
              <div style={{ fontSize: 13, fontWeight: 500 }}>{t.title}</div>
              <div style={{ fontSize: 12, color: 'var(--fg-2)', marginTop: 2 }}>{t.description}</div>
            </div>
          </button>
        ))}
      </div>
      <div
        style={{
          marginTop: 16,
          padding: 14,
          borderRadius: 'var(--r)',
          border: '1px solid rgba(239,68,68,0.35)',
          display: 'flex',
          justifyContent: 'space-between',
          alignItems: 'center',
          gap: 16,
        }}
      >
        <div>
          <div style={{ fontSize: 13, fontWeight: 600, color: 'var(--red-fg)' }}>Danger zone</div>
          <div style={{ fontSize: 12, color: 'var(--fg-2)', marginTop: 2 }}>
            Reset every backend at once. Use only when starting from scratch.
          </div>
        </div>
        <Button variant="danger" icon="trash" disabled={!isAdmin} style={inert} onClick={() => start('all')}>
          Reset all data
        </Button>
      </div>
      <ConfirmDialog
        open={dialog !== null}
        variant="danger"
        title={dialog?.title}
        description={dialog?.description}
        confirmLabel={dialog?.confirm}
        cancelLabel="Cancel"
        loading={running}
        onConfirm={() => void confirm()}
        onCancel={() => setPending(null)}
      />
    </Card>
  );
}

export function ConfigTab() {
  return (
    <div style={{ display: 'flex', flexDirection: 'column', gap: 16 }}>
      <UpdateCard />
      <PerformanceCard />
      <FaceClusteringCard />
      <BackendStatsCard />
      <DataManagementCard />
    </div>
  );
}
