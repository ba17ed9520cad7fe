// The first card of the Config tab: program version, update state and its one button.
import { useEffect, useState } from 'react';
import { invoke } from '../bridge/ipc';
import { Button, Card } from '../ui';
import { useUpdaterStore } from './store';
import { updateCardText } from './texts';

export function UpdateCard() {
  const u = useUpdaterStore();
  const [version, setVersion] = useState<string | null>(null);

  useEffect(() => {
    let alive = true;
    invoke<string>('plugin:app|version')
      .then((v) => alive && typeof v === 'string' && setVersion(v))
      .catch(() => {});
    return () => {
      alive = false;
    };
  }, []);

  const offering = u.status === 'available' || u.status === 'downloading';
  return (
    <Card>
      <div style={{ display: 'flex', justifyContent: 'space-between', alignItems: 'center', gap: 16 }}>
        <div>
          <div style={{ fontSize: 15, fontWeight: 500 }}>Veldana{version ? ` · v${version}` : ''}</div>
          <div data-testid="update-status" style={{ fontSize: 13, color: 'var(--fg-2)', marginTop: 4 }}>
            {updateCardText(u)}
          </div>
        </div>
        {offering ? (
          <Button size="sm" icon="download" loading={u.status === 'downloading'} onClick={() => void u.install()}>
            {u.status === 'downloading' ? 'Downloading…' : 'Install and restart'}
          </Button>
        ) : (
          <Button size="sm" variant="secondary" icon="refresh" loading={u.status === 'checking'} onClick={() => void u.checkNow()}>
            Check for updates
          </Button>
        )}
      </div>
    </Card>
  );
}
