// The rename-folder dialog: a new name for every photo of one folder.
import { useEffect, useState } from 'react';
import { Button, Field, Input, Modal } from '../../../../ui';

export function RenameFolderDialog({
  folder,
  busy,
  onRename,
  onCancel,
}: {
  folder: string | null;
  busy: boolean;
  onRename: (newName: string) => void;
  onCancel: () => void;
}) {
  const [text, setText] = useState('');
  useEffect(() => setText(folder ?? ''), [folder]);
  const trimmed = text.trim();
  const ready = !busy && trimmed !== '' && trimmed !== folder;
  return (
    <Modal
      open={folder !== null}
      onClose={onCancel}
      onSubmit={() => ready && onRename(trimmed)}
      width={420}
      title="Rename folder"
      subtitle={`Update every photo currently in "${folder ?? ''}".`}
      footer={
        <>
          <Button variant="secondary" disabled={busy} onClick={onCancel}>
            Cancel
          </Button>
          <Button icon="check" loading={busy} disabled={trimmed === '' || trimmed === folder} type="submit">
            Save
          </Button>
        </>
      }
    >
      <Field label="New folder name">
        <Input value={text} onChange={setText} autoFocus />
      </Field>
    </Modal>
  );
}
