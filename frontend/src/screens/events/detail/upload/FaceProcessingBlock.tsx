// The face work the event's uploads set off: counts by state, and a pulse when a job starts.
import type { QueueJob } from '../../../../bridge/frameBatcher';
import { useQueueStore } from '../../../../stores/queue';
import { Badge, Icon } from '../../../../ui';
import { faceCounts } from '../uploader';
import { useFacePulse } from './useFacePulse';

function Figure({ label, value, colour }: { label: string; value: number; colour?: string }) {
  return (
    <div>
      <div style={{ fontSize: 11, color: 'var(--fg-3)' }}>{label}</div>
      <div style={{ fontFamily: 'var(--mono)', fontSize: 15, color: colour ?? 'var(--fg)' }}>{value}</div>
    </div>
  );
}

export function FaceProcessingBlock({ eventId, faces }: { eventId: string; faces: readonly QueueJob[] }) {
  const facePaused = useQueueStore((s) => s.facePaused);
  const pulse = useFacePulse(eventId);
  const fc = faceCounts(faces);
  if (fc.queued + fc.running + fc.done + fc.failed === 0) return null;
  return (
    <div style={{ marginTop: 16, padding: 12, border: '1px solid var(--line)', borderRadius: 8, background: 'var(--bg-2)' }}>
      <div style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
        <Icon name="cpu" size={14} style={{ color: 'var(--violet-fg)' }} />
        <span style={{ fontSize: 13, fontWeight: 500 }}>Face processing (this event)</span>
        {pulse && (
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
  );
}
