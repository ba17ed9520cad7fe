// The floating button that shows queue work from every page but the Activity page.
import { formatDuration, formatSpeed } from '../../bridge/format';
import { plural } from '../../app/plural';
import { activeJobCount, useHeartbeat, useQueueStore, useUploadStats } from '../../stores/queue';
import { Icon, ProgressBar } from '../../ui';
import { heartbeatLine, waitShort } from './activity';
import { useChipStandsAside } from './chipAside';

export function ActivityChip({ hidden, onOpenActivity }: { hidden: boolean; onOpenActivity: () => void }) {
  const h = useHeartbeat();
  const stats = useUploadStats();
  const total = activeJobCount(h);
  const aside = useChipStandsAside();
  const waits = useQueueStore((s) => s.notices.waiting);
  if (hidden || aside || total === 0) return null;
  const parts: string[] = [];
  // Work that waits for a peer is not moving: its cause, not a speed or a running count.
  if (waits.length > 0) parts.push(waitShort(waits[0]));
  else {
    if (stats.active && stats.speedBps > 0) parts.push(formatSpeed(stats.speedBps));
    if (stats.active && stats.etaSec !== null) parts.push(`ETA ${formatDuration(stats.etaSec)}`);
  }
  return (
    <button
      type="button"
      title="View activity"
      onClick={onOpenActivity}
      style={{
        position: 'fixed',
        right: 16,
        bottom: 56,
        zIndex: 90,
        minWidth: 240,
        display: 'flex',
        alignItems: 'center',
        gap: 10,
        padding: '10px 12px',
        background: 'var(--bg-2)',
        border: '1px solid var(--line-2)',
        borderRadius: 10,
        color: 'var(--fg)',
        boxShadow: '0 8px 24px rgba(0,0,0,0.5)',
        textAlign: 'left',
      }}
    >
      <span
        style={{
          position: 'relative',
          width: 28,
          height: 28,
          borderRadius: 7,
          background: 'var(--blue-bg)',
          color: 'var(--blue-fg)',
          display: 'flex',
          alignItems: 'center',
          justifyContent: 'center',
          flexShrink: 0,
        }}
      >
        <Icon name="upload" size={14} />
        <span
          style={{
            position: 'absolute',
            top: -2,
            right: -2,
            width: 7,
            height: 7,
            borderRadius: '50%',
            background: 'var(--green-fg)',
            animation: 'pulse 1.4s ease-in-out infinite',
          }}
        />
      </span>
      <span style={{ flex: 1, minWidth: 0 }}>
        <span style={{ display: 'block', fontSize: 13, fontWeight: 500 }}>{`${total} active job${plural(total, '', 's')}`}</span>
        <span style={{ display: 'block', fontSize: 11, fontFamily: 'var(--mono)', color: 'var(--fg-2)', marginTop: 2 }}>
          {parts.length > 0 ? parts.join(' · ') : heartbeatLine(h)}
        </span>
        {stats.active && (
          <span style={{ display: 'block', marginTop: 6 }}>
            <ProgressBar value={stats.pct} height={2} />
          </span>
        )}
      </span>
      <Icon name="chevronRight" size={14} style={{ color: 'var(--fg-3)' }} />
    </button>
  );
}
