export function ProgressBar({ value, height = 4, color = 'var(--white)' }: { value: number; height?: number; color?: string }) {
  const pct = Math.min(100, Math.max(0, Number.isFinite(value) ? value : 0));
  return (
    <div style={{ height, background: 'var(--bg-3)', borderRadius: 999, overflow: 'hidden' }}>
      <div
        role="progressbar"
        aria-valuenow={pct}
        style={{ width: `${pct}%`, height: '100%', background: color, borderRadius: 999, transition: 'width 300ms ease' }}
      />
    </div>
  );
}
