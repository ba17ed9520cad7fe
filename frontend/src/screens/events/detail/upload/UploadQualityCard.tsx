// The JPEG quality photos are re-encoded at before they are queued.
import { Badge, Card, Icon } from '../../../../ui';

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
