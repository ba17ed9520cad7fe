// The event's face processing: its progress while it runs, else the button that starts, resumes
// or repeats it.
import { FailureNotice } from '../../../../app/actionFailure';
import { Badge, Button, Card, EmptyState, Icon, ProgressBar } from '../../../../ui';

const box = (fg: string, bg: string, border: string) =>
  ({ display: 'flex', alignItems: 'center', gap: 8, padding: '10px 12px', borderRadius: 8, fontSize: 13, color: fg, background: bg, border: `1px solid ${border}` }) as const;

export type ProcessingFigures = { T: number; F: number; P: number; pct: number; allDone: boolean };

export function FaceProcessingCard({
  figures: { T, F, P, pct, allDone },
  running,
  paused = false,
  shownProgress,
  online,
  failure,
  onDismissFailure,
  onStart,
}: {
  figures: ProcessingFigures;
  running: boolean;
  /** The face queue is paused: its jobs wait, so the card says so rather than "Running". */
  paused?: boolean;
  shownProgress: number;
  online: boolean;
  failure: string | null;
  onDismissFailure: () => void;
  onStart: (force: boolean, label: string) => void;
}) {
  return (
    <Card>
      <div style={{ display: 'flex', alignItems: 'center', gap: 10, marginBottom: 14 }}>
        <span style={{ fontSize: 15, fontWeight: 500 }}>Face processing</span>
        {running && (
          <Badge kind={paused ? 'default' : 'blue'} dot>
            {paused ? 'Paused' : 'Running'}
          </Badge>
        )}
      </div>
      {running ? (
        <div style={{ display: 'flex', flexDirection: 'column', gap: 10 }}>
          <div style={{ display: 'flex', justifyContent: 'space-between', fontSize: 13 }}>
            <span>{paused ? 'Paused — resume the face queue to go on' : shownProgress < 100 ? 'Processing faces…' : 'Finalising…'}</span>
            <span style={{ fontFamily: 'var(--mono)' }}>{`${shownProgress}%`}</span>
          </div>
          <ProgressBar value={shownProgress} />
          <div style={{ display: 'flex', justifyContent: 'space-between', fontSize: 11, fontFamily: 'var(--mono)', color: 'var(--fg-2)' }}>
            <span>{`${P} / ${T} photos`}</span>
            <span>{`${F} faces found`}</span>
          </div>
          <div style={box('var(--blue-fg-soft)', 'var(--blue-tint)', 'var(--blue-line)')}>
            <Icon name="info" size={14} />
            Detection runs in the background — switch tabs freely, progress is preserved.
          </div>
        </div>
      ) : T === 0 ? (
        <EmptyState icon="image" title="No photos uploaded yet" description="Add photos in the Upload tab to enable face processing." />
      ) : allDone ? (
        <div style={{ display: 'flex', flexDirection: 'column', gap: 12, alignItems: 'flex-start' }}>
          <div style={{ ...box('var(--green-fg-soft)', 'rgba(34,197,94,0.08)', 'rgba(34,197,94,0.25)'), alignSelf: 'stretch' }}>
            <Icon name="check" size={14} />
            {`All ${T} photos processed · ${F} faces detected.`}
          </div>
          <Button variant="secondary" icon="refresh" disabled={!online} onClick={() => onStart(true, 'Reprocess all photos')}>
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
          <Button
            icon="users"
            disabled={!online}
            title={online ? undefined : 'Start the Python server first'}
            onClick={() => onStart(false, P > 0 ? 'Resume processing' : 'Start face processing')}
          >
            {P > 0 ? 'Resume processing' : 'Start face processing'}
          </Button>
        </div>
      )}
      <FailureNotice text={failure} onDismiss={onDismissFailure} />
    </Card>
  );
}
