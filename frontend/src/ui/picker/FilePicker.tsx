// The page's own file and folder picker, for the browser bridge, which has no desktop dialog:
// it browses this machine's folders through the bridge and answers as the desktop's dialog
// does (a path, a list of paths with `multiple`, or null when cancelled).
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Alert } from '../Alert';
import { Button } from '../Button';
import { Icon } from '../Icon';
import { Input } from '../Input';
import { Modal } from '../Modal';
import { errorMessage } from '../../bridge/errors';

export type PickerOptions = {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  defaultPath?: string;
  filters?: { name?: string; extensions?: string[] }[];
};

export type PickerAnswer = string | string[] | null;

export type PickerEntry = {
  name: string;
  kind: 'folder' | 'file';
  size?: number;
  images?: number | null;
  folders?: number | null;
  countsCapped?: boolean;
};

export type PickerListing = {
  path: string;
  parent: string | null;
  home: string;
  entries: PickerEntry[];
  truncated: boolean;
};

export type ListFolder = (path: string | null, extensions: string[]) => Promise<PickerListing>;

type Props = {
  options: PickerOptions;
  list: ListFolder;
  onDone: (answer: PickerAnswer) => void;
};

function joinPath(folder: string, name: string) {
  return folder.endsWith('/') ? folder + name : `${folder}/${name}`;
}

export function formatSize(bytes: number) {
  if (bytes < 1024) return `${bytes} B`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let v = bytes / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v < 10 ? v.toFixed(1) : Math.round(v)} ${units[i]}`;
}

function plural(n: number, word: string) {
  return `${n} ${word}${n === 1 ? '' : 's'}`;
}

function folderCounts(e: PickerEntry) {
  if (e.images == null || e.folders == null) return 'unreadable';
  const more = e.countsCapped ? '+' : '';
  const parts = [];
  if (e.images > 0 || e.folders === 0) parts.push(plural(e.images, 'photo') + more);
  if (e.folders > 0) parts.push(plural(e.folders, 'folder') + more);
  return parts.join(' · ');
}

export function FilePicker({ options, list, onDone }: Props) {
  const directory = options.directory === true;
  const multiple = !directory && options.multiple === true;
  const extensions = useMemo(
    () => (options.filters ?? []).flatMap((f) => f.extensions ?? []).filter((e) => typeof e === 'string'),
    [options.filters],
  );
  const [listing, setListing] = useState<PickerListing | null>(null);
  const [typed, setTyped] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  // Names in the current folder: the chosen files, or the one highlighted subfolder.
  const [chosen, setChosen] = useState<string[]>([]);
  const request = useRef(0);
  // The request that was the latest when the user last typed in the path field.
  const typedDuring = useRef(-1);

  const go = useCallback(
    async (path: string | null) => {
      const mine = ++request.current;
      setLoading(true);
      try {
        const next = await list(path, extensions);
        if (mine !== request.current) return;
        setListing(next);
        // A path typed while this folder was being read is the user's next step: keep it.
        if (typedDuring.current !== mine) setTyped(next.path);
        setChosen([]);
        setError(null);
      } catch (e) {
        if (mine !== request.current) return;
        // The listing stays on the last folder that could be read; the path field keeps what was typed.
        setError(errorMessage(e));
      } finally {
        if (mine === request.current) setLoading(false);
      }
    },
    [list, extensions],
  );

  useEffect(() => {
    void go(options.defaultPath ? options.defaultPath : null);
    // The start folder is read once, when the picker opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onDone(null);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onDone]);

  const entries = listing?.entries ?? [];
  const files = entries.filter((e) => e.kind === 'file');
  const chosenFiles = files.filter((f) => chosen.includes(f.name));
  const chosenBytes = chosenFiles.reduce((n, f) => n + (f.size ?? 0), 0);
  const folderAnswer = listing ? (chosen.length === 1 ? joinPath(listing.path, chosen[0]) : listing.path) : null;

  const confirm = () => {
    if (!listing) return;
    if (directory) return onDone(folderAnswer);
    if (chosenFiles.length === 0) return;
    const paths = chosenFiles.map((f) => joinPath(listing.path, f.name));
    onDone(multiple ? paths : paths[0]);
  };

  const click = (e: PickerEntry) => {
    if (e.kind === 'folder') {
      if (directory) setChosen((c) => (c.length === 1 && c[0] === e.name ? [] : [e.name]));
      else void go(joinPath(listing!.path, e.name));
      return;
    }
    if (directory) return;
    if (multiple) setChosen((c) => (c.includes(e.name) ? c.filter((n) => n !== e.name) : [...c, e.name]));
    else setChosen([e.name]);
  };

  const open = (e: PickerEntry) => {
    if (e.kind === 'folder') void go(joinPath(listing!.path, e.name));
    else if (!directory && !multiple) onDone(joinPath(listing!.path, e.name));
  };

  const title = options.title || (directory ? 'Choose a folder' : multiple ? 'Choose photos' : 'Choose a photo');
  const summary = directory
    ? folderAnswer
    : chosenFiles.length > 0
      ? `${plural(chosenFiles.length, 'photo')} selected · ${formatSize(chosenBytes)}`
      : multiple
        ? 'Click photos to select them'
        : 'Click a photo to select it';

  return (
    <Modal
      open
      onClose={() => onDone(null)}
      width={680}
      title={title}
      subtitle="Folders and photos on this computer"
      footer={
        <>
          <div
            data-testid="picker-summary"
            style={{
              flex: 1,
              minWidth: 0,
              alignSelf: 'center',
              fontSize: 12,
              color: 'var(--fg-2)',
              fontFamily: directory ? 'var(--mono)' : undefined,
              overflow: 'hidden',
              textOverflow: 'ellipsis',
              whiteSpace: 'nowrap',
            }}
            title={summary ?? undefined}
          >
            {summary}
          </div>
          {multiple && files.length > 0 && (
            <Button
              variant="ghost"
              onClick={() => setChosen(chosenFiles.length === files.length ? [] : files.map((f) => f.name))}
            >
              {chosenFiles.length === files.length ? 'Select none' : `Select all ${files.length}`}
            </Button>
          )}
          <Button variant="secondary" onClick={() => onDone(null)}>
            Cancel
          </Button>
          <Button
            onClick={confirm}
            disabled={!listing || (!directory && chosenFiles.length === 0)}
            iconRight="arrowRight"
          >
            {directory ? (chosen.length === 1 ? `Select “${chosen[0]}”` : 'Select this folder') : 'Select'}
          </Button>
        </>
      }
    >
      <div style={{ display: 'flex', gap: 6, marginBottom: 12 }}>
        <Button
          variant="secondary"
          size="md"
          icon="chevronUp"
          title="Parent folder"
          disabled={!listing?.parent}
          onClick={() => listing?.parent && void go(listing.parent)}
        />
        <Button
          variant="secondary"
          size="md"
          icon="home"
          title="Home folder"
          onClick={() => listing && void go(listing.home)}
        />
        <form
          style={{ flex: 1, display: 'flex', gap: 6 }}
          onSubmit={(e) => {
            e.preventDefault();
            void go(typed.trim());
          }}
        >
          <Input
            value={typed}
            onChange={(v) => {
              typedDuring.current = request.current;
              setTyped(v);
            }}
            ariaLabel="Folder path"
            icon="folder"
            style={{ fontFamily: 'var(--mono)' }}
          />
          <Button type="submit" variant="secondary">
            Go
          </Button>
        </form>
      </div>
      {error && <Alert style={{ marginBottom: 12 }}>{error}</Alert>}
      <div
        role="listbox"
        aria-label="Folder contents"
        aria-multiselectable={multiple || undefined}
        aria-busy={loading || undefined}
        style={{
          height: 340,
          overflowY: 'auto',
          border: '1px solid var(--line)',
          borderRadius: 'var(--r)',
          background: 'var(--bg)',
        }}
      >
        {entries.map((e) => {
          const selected = chosen.includes(e.name);
          const inert = directory && e.kind === 'file';
          return (
            <div
              key={`${e.kind}:${e.name}`}
              role="option"
              aria-selected={selected}
              aria-disabled={inert || undefined}
              tabIndex={inert ? -1 : 0}
              onClick={() => click(e)}
              onDoubleClick={() => open(e)}
              onKeyDown={(k) => {
                if (k.key === 'Enter') open(e);
                else if (k.key === ' ') {
                  k.preventDefault();
                  click(e);
                }
              }}
              style={{
                display: 'flex',
                alignItems: 'center',
                gap: 10,
                padding: '7px 12px',
                fontSize: 13,
                cursor: inert ? 'default' : 'pointer',
                color: inert ? 'var(--fg-3)' : 'var(--fg)',
                background: selected ? 'var(--blue-bg)' : undefined,
                borderBottom: '1px solid var(--line)',
              }}
            >
              {multiple && e.kind === 'file' && (
                <Icon name={selected ? 'check' : 'plus'} size={13} style={{ color: selected ? 'var(--blue)' : 'var(--fg-4)' }} />
              )}
              <Icon
                name={e.kind === 'folder' ? 'folder' : 'image'}
                size={15}
                style={{ color: e.kind === 'folder' ? 'var(--amber-fg)' : 'var(--fg-3)' }}
              />
              <span style={{ flex: 1, minWidth: 0, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>
                {e.name}
              </span>
              <span style={{ fontFamily: 'var(--mono)', fontSize: 11, color: 'var(--fg-3)' }}>
                {e.kind === 'folder' ? folderCounts(e) : formatSize(e.size ?? 0)}
              </span>
              {e.kind === 'folder' && (
                <button
                  type="button"
                  aria-label={`Open ${e.name}`}
                  title="Open"
                  onClick={(ev) => {
                    ev.stopPropagation();
                    void go(joinPath(listing!.path, e.name));
                  }}
                  style={{ background: 'none', border: 'none', color: 'var(--fg-3)', padding: 0, display: 'flex' }}
                >
                  <Icon name="chevronRight" size={15} />
                </button>
              )}
            </div>
          );
        })}
        {listing && entries.length === 0 && (
          <div style={{ padding: 24, textAlign: 'center', color: 'var(--fg-3)', fontSize: 13 }}>
            No folders or photos here
          </div>
        )}
        {listing?.truncated && (
          <div style={{ padding: 10, textAlign: 'center', color: 'var(--fg-3)', fontSize: 12 }}>
            Only the first {entries.length} entries are shown; type a path to go deeper.
          </div>
        )}
      </div>
    </Modal>
  );
}
