// The recognition server's card: its state, the start button, why it is down, and the machine's
// load while it runs.
import { FailureNotice } from '../../../../app/actionFailure';
import { Badge, Button, Card, Icon } from '../../../../ui';
import { loadPanel, type ServerStatus } from '../faces';

export function FaceServerCard({
  status,
  serverError,
  starting,
  onStart,
  load,
}: {
  status: ServerStatus;
  serverError: string | null;
  starting: boolean;
  onStart: () => void;
  load: unknown;
}) {
  const online = status === 'online';
  const panel = online && load ? loadPanel(load) : null;
  const iconColour = online ? 'var(--green-fg)' : status === 'offline' ? 'var(--red-fg)' : 'var(--fg-3)';
  return (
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
          <Button size="sm" variant="secondary" icon="refresh" loading={starting} onClick={onStart}>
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
            <Icon name="cpu" size={14} style={{ color: panel.gpu ? 'var(--green-fg)' : 'var(--blue-fg)' }} />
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
  );
}
