// Asks for a folder name before photos are queued or moved.
import { useEffect, useState } from 'react';
import { commands } from '../../../bridge/commands';
import { plural } from '../../../app/plural';
import { Button, Field, Icon, Input, Modal } from '../../../ui';

type Props = {
  open: boolean;
  eventId: string;
  fileCount: number;
  onCancel: () => void;
  onConfirm: (folderName: string | null) => void;
};

type Mode = 'existing' | 'new' | 'skip';

export function FolderChoiceDialog({ open, eventId, fileCount, onCancel, onConfirm }: Props) {
  const [mode, setMode] = useState<Mode>('existing');
  const [folders, setFolders] = useState<{ name: string; count: number }[]>([]);
  const [loading, setLoading] = useState(false);
  const [selected, setSelected] = useState<string | null>(null);
  const [newName, setNewName] = useState('');

  useEffect(() => {
    if (!open) return;
    let live = true;
    setMode('existing');
    setSelected(null);
    setNewName('');
    setLoading(true);
    commands.get_event_folders({ eventId })
      .then((list) => {
        if (!live) return;
        setFolders(list);
        if (list.length === 0) setMode('new');
      })
      .catch(() => {
        if (!live) return;
        setFolders([]);
        setMode('new');
      })
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, [open, eventId]);

  const canContinue = mode !== 'existing' || selected !== null;
  const confirm = () => {
    if (mode === 'existing') onConfirm(selected);
    else if (mode === 'new') onConfirm(newName.trim() === '' ? null : newName.trim());
    else onConfirm(null);
  };

  const modeButton = (m: Mode, text: string, disabled = false) => (
    <button
      type="button"
      role="tab"
      aria-selected={mode === m}
      disabled={disabled}
      onClick={() => setMode(m)}
      style={{
        flex: 1,
        padding: '6px 10px',
        borderRadius: 6,
        border: 'none',
        fontSize: 13,
        background: mode === m ? 'var(--bg-3)' : 'transparent',
        color: disabled ? 'var(--fg-3)' : mode === m ? 'var(--fg)' : 'var(--fg-2)',
      }}
    >
      {text}
    </button>
  );

  return (
    <Modal
      open={open}
      onClose={onCancel}
      onSubmit={() => canContinue && confirm()}
      width={460}
      title="Add to a folder?"
      subtitle={`${fileCount} ${plural(fileCount, 'file')} ready to upload — group them under a folder name to keep the gallery tidy.`}
      footer={
        <>
          <Button variant="secondary" onClick={onCancel}>
            Cancel
          </Button>
          <Button iconRight="arrowRight" disabled={!canContinue} type="submit">
            Continue
          </Button>
        </>
      }
    >
      <div style={{ display: 'flex', gap: 2, padding: 2, border: '1px solid var(--line)', borderRadius: 8, marginBottom: 16 }}>
        {modeButton('existing', 'Existing folder', !loading && folders.length === 0)}
        {modeButton('new', 'New folder')}
        {modeButton('skip', 'Skip')}
      </div>
      {mode === 'existing' && (
        <Field label="Choose a folder">
          {loading ? (
            <div style={{ fontSize: 13, color: 'var(--fg-3)' }}>Loading folders…</div>
          ) : folders.length === 0 ? (
            <div style={{ fontSize: 13, color: 'var(--fg-3)' }}>No folders yet. Switch to "New folder" to create one.</div>
          ) : (
            <div style={{ maxHeight: 220, overflowY: 'auto', display: 'flex', flexDirection: 'column', gap: 4 }}>
              {folders.map((f) => (
                <button
                  key={f.name}
                  type="button"
                  aria-pressed={selected === f.name}
                  onClick={() => setSelected(f.name)}
                  style={{
                    display: 'flex',
                    alignItems: 'center',
                    gap: 8,
                    padding: '8px 10px',
                    borderRadius: 6,
                    border: `1px solid ${selected === f.name ? 'var(--line-3)' : 'var(--line)'}`,
                    background: selected === f.name ? 'var(--bg-3)' : 'transparent',
                    color: 'var(--fg)',
                    fontSize: 13,
                    textAlign: 'left',
                  }}
                >
                  <Icon name="folder" size={13} />
                  <span style={{ flex: 1 }}>{f.name}</span>
                  <span style={{ fontFamily: 'var(--mono)', fontSize: 11, color: 'var(--fg-3)' }}>{f.count}</span>
                </button>
              ))}
            </div>
          )}
        </Field>
      )}
      {mode === 'new' && (
        <Field label="Folder name" hint="Used as a tab in the gallery — leave blank to skip.">
          <Input value={newName} onChange={setNewName} autoFocus placeholder="e.g. Reception, Day 2, Couple shots" />
        </Field>
      )}
      {mode === 'skip' && (
        <div style={{ display: 'flex', alignItems: 'center', gap: 8, fontSize: 13, color: 'var(--fg-2)' }}>
          <Icon name="info" size={14} /> Files will land directly in the event without a folder.
        </div>
      )}
    </Modal>
  );
}
