// The three ways photos come in (files, a folder, a folder tree) and the notice of the last pick.
import { Badge, Card, Icon, Spinner } from '../../../../ui';
import type { PickMode } from './useUploadPicks';

export function UploadModeTile({
  icon,
  title,
  hint,
  busy,
  onClick,
  badge,
}: {
  icon: string;
  title: string;
  hint: string;
  busy: boolean;
  onClick: () => void;
  badge?: string;
}) {
  return (
    <button
      type="button"
      onClick={onClick}
      disabled={busy}
      style={{
        display: 'flex',
        alignItems: 'flex-start',
        gap: 12,
        padding: 16,
        textAlign: 'left',
        background: 'var(--bg-2)',
        border: '1px solid var(--line-2)',
        borderRadius: 10,
        color: 'var(--fg)',
        cursor: busy ? 'wait' : 'pointer',
        opacity: busy ? 0.6 : 1,
      }}
    >
      <span style={{ width: 32, height: 32, borderRadius: 8, background: 'var(--bg-3)', display: 'flex', alignItems: 'center', justifyContent: 'center' }}>
        {busy ? <Spinner size={14} /> : <Icon name={icon} size={15} />}
      </span>
      <span style={{ flex: 1 }}>
        <span style={{ display: 'flex', alignItems: 'center', gap: 8, fontSize: 14, fontWeight: 500 }}>
          {title}
          {badge && <Badge kind="blue">{badge}</Badge>}
        </span>
        <span style={{ display: 'block', fontSize: 12, color: 'var(--fg-2)', marginTop: 4 }}>{hint}</span>
      </span>
    </button>
  );
}

export function UploadPickCard({
  busy,
  notice,
  onSelectFiles,
  onSelectFolder,
}: {
  busy: (mode: PickMode) => boolean;
  notice: string | null;
  onSelectFiles: () => void;
  onSelectFolder: (recursive: boolean) => void;
}) {
  return (
    <Card>
      <div style={{ fontSize: 15, fontWeight: 500 }}>Upload photos</div>
      <div style={{ fontSize: 13, color: 'var(--fg-2)', marginTop: 4 }}>
        Files and folders are queued in the background — uploads keep going if you switch tabs.
      </div>
      <div style={{ display: 'grid', gridTemplateColumns: 'repeat(auto-fit, minmax(220px, 1fr))', gap: 12, marginTop: 16 }}>
        <UploadModeTile icon="file" title="Select files" hint="Pick individual photos." busy={busy('files')} onClick={onSelectFiles} />
        <UploadModeTile icon="folder" title="Select folder" hint="All photos in one folder." busy={busy('folder')} onClick={() => onSelectFolder(false)} />
        <UploadModeTile
          icon="folder"
          title="Folder tree"
          hint="Folder + every subfolder."
          badge="Recursive"
          busy={busy('tree')}
          onClick={() => onSelectFolder(true)}
        />
      </div>
      {notice && (
        <div
          role="status"
          style={{
            display: 'flex',
            alignItems: 'center',
            gap: 8,
            marginTop: 14,
            padding: '10px 12px',
            borderRadius: 8,
            fontSize: 13,
            color: 'var(--blue-fg-soft)',
            background: 'var(--blue-tint)',
            border: '1px solid var(--blue-line)',
          }}
        >
          <Icon name="info" size={14} />
          {notice}
        </div>
      )}
    </Card>
  );
}
