// Live counters of the two job queues, pause and resume, and each queue's worker limit.
import { useEffect, useState } from 'react';
import { commands, type QueueCounts, type QueueStatus } from '../../bridge/commands';
import { errorMessage } from '../../bridge/errors';
import { useToast } from '../../app/Toast';
import { useQueueControls, useQueueStore, type QueueKind } from '../../stores/queue';
import { Badge, Button, Card, Icon, Stat } from '../../ui';
import { QUEUE_LIMIT_MAX, QUEUE_LIMIT_MIN, queueLimitToApply } from './concurrency';

type Counts = QueueCounts;
export type { QueueStatus };

const CARDS: { kind: QueueKind; title: string; description: string; icon: string }[] = [
  { kind: 'upload', title: 'Upload queue', description: 'Photos uploaded to R2.', icon: 'upload' },
  { kind: 'face', title: 'Face processing queue', description: 'Photos sent to the Python server for face detection.', icon: 'cpu' },
];

export const QUEUE_POLL_MS = 2000;
const userNumber = new Intl.NumberFormat();

function QueueCard({
  kind,
  title,
  description,
  icon,
  counts,
  paused,
  limit,
}: (typeof CARDS)[number] & { counts: Counts; paused: boolean; limit: number }) {
  const { pause, resume, setConcurrency } = useQueueControls();
  const toast = useToast();
  const [text, setText] = useState(String(limit));
  const [known, setKnown] = useState(limit);
  // A new limit from the back end replaces the field's text, set during the render that sees it:
  // an effect would also run once after the first render, and replace what was typed before it ran.
  const [seenLimit, setSeenLimit] = useState(limit);
  if (limit !== seenLimit) {
    setSeenLimit(limit);
    setText(String(limit));
    setKnown(limit);
  }

  const togglePause = async () => {
    try {
      if (paused) {
        await resume(kind);
        toast.success(`${title} resumed`);
      } else {
        await pause(kind);
        toast.success(`${title} paused`);
      }
    } catch (e) {
      toast.error('Could not change pause state', errorMessage(e));
    }
  };

  const apply = async () => {
    const n = queueLimitToApply(text, known);
    if (n === null) {
      setText(String(known));
      return;
    }
    setText(String(n));
    try {
      await setConcurrency(kind, n);
      setKnown(n);
      toast.success('Concurrency updated', `${title}: ${n}`);
    } catch (e) {
      setText(String(known));
      toast.error('Could not set concurrency', errorMessage(e));
    }
  };

  const failed = (counts?.failed ?? 0) + (counts?.deadlettered ?? 0);
  return (
    <Card>
      <div data-testid={`queue-card-${kind}`} style={{ display: 'flex', justifyContent: 'space-between', alignItems: 'flex-start', gap: 16 }}>
        <div style={{ display: 'flex', gap: 12, alignItems: 'flex-start' }}>
          <div
            style={{
              width: 32,
              height: 32,
              borderRadius: 8,
              background: 'var(--bg-3)',
              display: 'flex',
              alignItems: 'center',
              justifyContent: 'center',
              flexShrink: 0,
            }}
          >
            <Icon name={icon} size={16} />
          </div>
          <div>
            <div style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
              <span style={{ fontSize: 15, fontWeight: 500 }}>{title}</span>
              {paused ? (
                <Badge kind="amber" dot>
                  Paused
                </Badge>
              ) : (
                <Badge dot>Running</Badge>
              )}
            </div>
            <div style={{ fontSize: 13, color: 'var(--fg-2)', marginTop: 2 }}>{description}</div>
          </div>
        </div>
        <Button variant="secondary" size="sm" icon={paused ? 'play' : 'pause'} onClick={() => void togglePause()}>
          {paused ? 'Resume' : 'Pause'}
        </Button>
      </div>
      <div style={{ display: 'grid', gridTemplateColumns: 'repeat(auto-fit, minmax(140px, 1fr))', gap: 12, marginTop: 18 }}>
        <Stat label="Pending" value={userNumber.format(counts?.pending ?? 0)} />
        <Stat label="In flight" value={userNumber.format(counts?.running ?? 0)} />
        <Stat label="Completed" value={userNumber.format(counts?.completed ?? 0)} />
        <Stat
          label="Failed"
          value={userNumber.format(failed)}
          sub={(counts?.deadlettered ?? 0) > 0 ? `${userNumber.format(counts.deadlettered)} dead-lettered` : undefined}
        />
      </div>
      <div style={{ display: 'flex', justifyContent: 'space-between', alignItems: 'center', gap: 16, marginTop: 18 }}>
        <div>
          <div style={{ fontSize: 13, fontWeight: 500 }}>Concurrency</div>
          <div style={{ fontSize: 12, color: 'var(--fg-3)', marginTop: 2 }}>{`Parallel jobs (${QUEUE_LIMIT_MIN}–${QUEUE_LIMIT_MAX}). Saves on blur.`}</div>
        </div>
        <input
          type="number"
          min={QUEUE_LIMIT_MIN}
          max={QUEUE_LIMIT_MAX}
          aria-label={`${title} concurrency`}
          value={text}
          onChange={(e) => setText(e.target.value)}
          onBlur={() => void apply()}
          onKeyDown={(e) => {
            if (e.key === 'Enter') e.currentTarget.blur();
          }}
          style={{
            width: 96,
            height: 30,
            padding: '0 10px',
            background: 'var(--bg-1)',
            color: 'var(--fg)',
            border: '1px solid var(--line-2)',
            borderRadius: 'var(--r)',
            fontSize: 13,
          }}
        />
      </div>
    </Card>
  );
}

export function QueueSettingsTab() {
  const [status, setStatus] = useState<QueueStatus | null>(null);
  const refreshStatus = useQueueStore((s) => s.refreshStatus);

  useEffect(() => {
    let alive = true;
    const tick = async () => {
      try {
        const s = await commands.queue_status();
        if (!alive) return;
        setStatus(s);
        void refreshStatus();
      } catch {
        // Silent: the next tick tries again, and the last answer stays on screen.
      }
    };
    void tick();
    const timer = setInterval(() => void tick(), QUEUE_POLL_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, [refreshStatus]);

  if (!status) {
    return (
      <Card>
        <div style={{ textAlign: 'center', color: 'var(--fg-3)' }}>Loading queue status…</div>
      </Card>
    );
  }
  return (
    <div style={{ display: 'flex', flexDirection: 'column', gap: 16 }}>
      {CARDS.map((c) => (
        <QueueCard
          key={c.kind}
          {...c}
          counts={status[c.kind]}
          paused={c.kind === 'upload' ? status.upload_paused : status.face_paused}
          limit={c.kind === 'upload' ? status.upload_concurrency : status.face_concurrency}
        />
      ))}
    </div>
  );
}
