// The first failures of the tab's picks and retries, each dismissable.
import { FailureNotice } from '../../../../app/actionFailure';
import { Card } from '../../../../ui';

const SHOWN = 3;

export function UploadErrors({ errors, onDismiss }: { errors: readonly string[]; onDismiss: (index: number) => void }) {
  if (errors.length === 0) return null;
  return (
    <Card>
      <div style={{ display: 'flex', flexDirection: 'column', gap: 8 }}>
        {errors.slice(0, SHOWN).map((text, i) => (
          <FailureNotice key={`${i}-${text}`} text={text} margin={0} onDismiss={() => onDismiss(i)} />
        ))}
        {errors.length > SHOWN && <div style={{ fontSize: 12, color: 'var(--fg-3)' }}>{`… and ${errors.length - SHOWN} more`}</div>}
      </div>
    </Card>
  );
}
