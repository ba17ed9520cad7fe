import { useBridgeStatus } from '../stores/bridgeStatus';

/** Says that the program was restarted with a new token, instead of retrying in silence. */
export function RestartNotice() {
  const restarted = useBridgeStatus((s) => s.restarted);
  if (!restarted) return null;
  return (
    <div
      role="alert"
      style={{
        position: 'relative',
        zIndex: 60,
        padding: '12px 24px',
        background: 'rgba(245,158,11,0.12)',
        borderBottom: '1px solid rgba(245,158,11,0.3)',
        color: 'var(--amber-fg)',
        fontSize: 14,
      }}
    >
      <strong>Veldana was restarted with a new access token.</strong> This page can no longer reach it: open the
      address the program printed when it started ("Veldana UI: …").
    </div>
  );
}
