// The dialog that offers a found update while no background job is pending or running.
import { activeJobCount, useHeartbeat } from '../stores/queue';
import { ConfirmDialog } from '../ui';
import { useUpdaterStore } from './store';
import { promptDescription } from './texts';

/** Holds the automatic checks; the application shell mounts it once after sign-in. */
export function UpdatePrompt() {
  const u = useUpdaterStore({ autoCheck: true });
  const busy = activeJobCount(useHeartbeat()) > 0;
  const downloading = u.status === 'downloading';
  const open = downloading || (u.status === 'available' && !busy);
  return (
    <ConfirmDialog
      open={open}
      variant="primary"
      title={`Update available${u.version ? ` · v${u.version}` : ''}`}
      description={promptDescription(u)}
      confirmLabel={downloading ? 'Downloading…' : 'Install and restart'}
      cancelLabel="Later"
      loading={downloading}
      onConfirm={() => void u.install()}
      onCancel={u.dismiss}
    />
  );
}
