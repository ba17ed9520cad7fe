// Groups of similar faces in the event, each shown by a round crop of its most confident face.
import { useMemo, useState } from 'react';
import { useMutation, useQuery } from '@tanstack/react-query';
import { errorMessage } from '../../../bridge/errors';
import { commands } from '../../../bridge/commands';
import { queryKeys } from '../../../bridge/queryClient';
import { countText, plural } from '../../../app/plural';
import { useToast } from '../../../app/Toast';
import { useAppSettings } from '../../../stores/appSettings';
import { Badge, Button, Card, EmptyCard, EmptyState, Field, Icon, Input, Segmented, Spinner } from '../../../ui';
import { ellipsis } from '../../activity/widgets';
import {
  cropGeometry,
  groupNumber,
  nextSort,
  previewColumns,
  visibleGroups,
  type FaceCluster,
  type RepresentativeFace,
  type SortKey,
  type SortOrder,
} from './faces';
import { tilePicture, usePhotos, type PhotoRow } from './photos';

const grouped = new Intl.NumberFormat();

const thumbOf = (photosById: Map<string, PhotoRow>, cluster: FaceCluster) => {
  const row = photosById.get(cluster.representative_face?.photo_id);
  return row ? tilePicture(row) : null;
};

/**
 * `src` is the photo's thumbnail where it is known: the crop is placed in the original's pixels and
 * drawn at its own size, so a smaller picture of the same shape fills it alike.
 */
export function FaceCrop({ face, size, src }: { face: RepresentativeFace; size: number; src?: string | null }) {
  const g = cropGeometry(face, size);
  const circle = {
    width: size,
    height: size,
    borderRadius: '50%',
    overflow: 'hidden',
    position: 'relative',
    flexShrink: 0,
    background: 'var(--bg-3)',
    border: '1px solid var(--line-2)',
    display: 'flex',
    alignItems: 'center',
    justifyContent: 'center',
  } as const;
  if (!g) {
    return (
      <div style={circle} data-testid="face-crop-placeholder">
        <Icon name="user" size={Math.round(size * 0.45)} style={{ color: 'var(--fg-3)' }} />
      </div>
    );
  }
  return (
    <div style={circle}>
      <img
        src={src || face.photo_url!}
        alt=""
        data-testid="face-crop"
        style={{ position: 'absolute', left: g.left, top: g.top, width: g.width, height: g.height, maxWidth: 'none', maxHeight: 'none' }}
      />
    </div>
  );
}

export function ViewToggle<T extends string>({
  options,
  value,
  onChange,
}: {
  options: { id: T; label: string; icon: string }[];
  value: T;
  onChange: (id: T) => void;
}) {
  return <Segmented label="View" options={options} value={value} onChange={onChange} />;
}

export function SortButtons({
  sortBy,
  sortOrder,
  onChange,
}: {
  sortBy: SortKey;
  sortOrder: SortOrder;
  onChange: (key: SortKey, order: SortOrder) => void;
}) {
  const button = (key: SortKey, label: string) => {
    const on = sortBy === key;
    return (
      <button
        type="button"
        aria-pressed={on}
        onClick={() => onChange(...nextSort(sortBy, sortOrder, key))}
        style={{
          display: 'inline-flex',
          alignItems: 'center',
          gap: 4,
          height: 30,
          padding: '0 10px',
          borderRadius: 6,
          fontSize: 12,
          border: '1px solid var(--line-2)',
          background: on ? 'var(--bg-3)' : 'transparent',
          color: on ? 'var(--fg)' : 'var(--fg-2)',
        }}
      >
        {label}
        {on && <Icon name={sortOrder === 'asc' ? 'chevronUp' : 'chevronDown'} size={12} />}
      </button>
    );
  };
  return (
    <div style={{ display: 'flex', gap: 6 }}>
      {button('photos', 'Photos')}
      {button('confidence', 'Conf.')}
    </div>
  );
}

const confPct = (c: FaceCluster) => Math.round((c.representative_face?.confidence ?? 0) * 100);

export function FaceGroupTile({ cluster, photosById }: { cluster: FaceCluster; photosById: Map<string, PhotoRow> }) {
  const previews = cluster.photo_ids.slice(0, 4);
  const more = cluster.photo_count > 4;
  return (
    <div data-testid="face-group" style={{ border: '1px solid var(--line-2)', borderRadius: 12, padding: 14, background: 'var(--bg-1)' }}>
      <div style={{ display: 'flex', alignItems: 'center', gap: 12 }}>
        <FaceCrop face={cluster.representative_face} size={56} src={thumbOf(photosById, cluster)} />
        <div style={{ flex: 1, minWidth: 0 }}>
          <div style={{ fontSize: 13, fontWeight: 500, fontFamily: 'var(--mono)' }}>{`Person · ${groupNumber(cluster.cluster_id)}`}</div>
          <div style={{ fontSize: 11, fontFamily: 'var(--mono)', color: 'var(--fg-2)', marginTop: 3 }}>
            {`${cluster.face_count} face${plural(cluster.face_count, '', 's')} · ${confPct(cluster)}% conf.`}
          </div>
        </div>
        <Badge kind="blue">{countText(cluster.photo_count, 'photo')}</Badge>
      </div>
      {previews.length > 0 && (
        <div
          style={{ display: 'grid', gridTemplateColumns: `repeat(${previewColumns(cluster.photo_count, previews.length)}, 1fr)`, gap: 4, marginTop: 12 }}
        >
          {previews.map((id) => {
            const row = photosById.get(id);
            const src = row ? tilePicture(row) : null;
            return (
              <div key={id} style={{ aspectRatio: '1', borderRadius: 6, overflow: 'hidden', background: 'var(--bg-3)' }}>
                {src && <img src={src} alt="" loading="lazy" style={{ width: '100%', height: '100%', objectFit: 'cover', display: 'block' }} />}
              </div>
            );
          })}
          {more && (
            <div
              style={{
                aspectRatio: '1',
                borderRadius: 6,
                background: 'var(--bg-3)',
                display: 'flex',
                alignItems: 'center',
                justifyContent: 'center',
                fontSize: 11,
                fontFamily: 'var(--mono)',
                color: 'var(--fg-2)',
              }}
            >
              {`+${cluster.photo_count - 4}`}
            </div>
          )}
        </div>
      )}
    </div>
  );
}

export function FaceGroupRow({ cluster, photosById }: { cluster: FaceCluster; photosById: Map<string, PhotoRow> }) {
  return (
    <div
      data-testid="face-group-row"
      style={{ display: 'grid', gridTemplateColumns: '64px 1fr 110px 110px 100px', gap: 14, alignItems: 'center', padding: '10px 0', borderBottom: '1px solid var(--line)' }}
    >
      <FaceCrop face={cluster.representative_face} size={48} src={thumbOf(photosById, cluster)} />
      <div style={{ minWidth: 0 }}>
        <div style={{ fontSize: 13, fontWeight: 500 }}>{`Person · ${groupNumber(cluster.cluster_id)}`}</div>
        <div style={{ ...ellipsis, fontSize: 11, fontFamily: 'var(--mono)', color: 'var(--fg-3)' }}>{cluster.representative_face?.photo_filename}</div>
      </div>
      <div>
        <Badge kind="blue">{countText(cluster.photo_count, 'photo')}</Badge>
      </div>
      <span style={{ fontSize: 12, fontFamily: 'var(--mono)' }}>{countText(cluster.face_count, 'face')}</span>
      <span style={{ textAlign: 'right', fontFamily: 'var(--mono)', fontSize: 12 }}>{`${confPct(cluster)}%`}</span>
    </div>
  );
}

export function FaceGroupsCard({ eventId }: { eventId: string }) {
  const threshold = useAppSettings((s) => s.clusteringThreshold);
  const toast = useToast();
  const groups = useQuery({
    queryKey: queryKeys.faceClusters(eventId, threshold),
    queryFn: () => commands.cluster_faces_in_event({ eventId, similarityThreshold: threshold }),
    staleTime: 60_000,
    refetchOnWindowFocus: false,
  });
  const photos = usePhotos(eventId);
  const photosById = useMemo(() => new Map(photos.data.map((p) => [p.id, p])), [photos.data]);
  const [search, setSearch] = useState('');
  const [sortBy, setSortBy] = useState<SortKey>('photos');
  const [sortOrder, setSortOrder] = useState<SortOrder>('desc');
  const [view, setView] = useState<'grid' | 'list'>('grid');

  const all = groups.data ?? [];
  const visible = useMemo(() => visibleGroups(all, search, sortBy, sortOrder), [all, search, sortBy, sortOrder]);

  // Matching is the clusters read again; the mutation's pending state is the button's.
  const matching = useMutation({
    mutationFn: () => groups.refetch({ cancelRefetch: true, throwOnError: true }),
    onSuccess: (r) => toast.success('Matching done', `${countText(r.data?.length ?? 0, 'group')} found`),
    onError: (e) => toast.error('Match failed', errorMessage(e)),
  });

  const runButton = (variant: 'primary') => (
    <Button variant={variant} icon="scan" loading={matching.isPending} title="Re-run face clustering with the current threshold" onClick={() => matching.mutate()}>
      Run matching
    </Button>
  );

  let body;
  if (groups.isError) {
    body = (
      <EmptyCard
        icon="alert"
        title="Could not load face groups"
        description={errorMessage(groups.error)}
        action={
          <Button variant="secondary" icon="refresh" onClick={() => void groups.refetch()}>
            Try again
          </Button>
        }
      />
    );
  } else if (groups.data === undefined) {
    body = (
      <Card>
        <div style={{ display: 'flex', alignItems: 'center', gap: 10, fontSize: 13, color: 'var(--fg-2)' }}>
          <Spinner size={14} />
          Computing face clusters…
        </div>
      </Card>
    );
  } else if (visible.length === 0) {
    body =
      all.length === 0 ? (
        <EmptyState
          icon="users"
          title="No face groups yet"
          description="Run face matching once detection has finished, or relax the confidence threshold."
          action={runButton('primary')}
        />
      ) : (
        <EmptyState
          icon="users"
          title="No groups match the current filters"
          description="Try clearing the search or lowering the minimum photo / confidence threshold."
          action={
            <Button variant="secondary" onClick={() => setSearch('')}>
              Reset filters
            </Button>
          }
        />
      );
  } else if (view === 'grid') {
    body = (
      <div style={{ display: 'grid', gridTemplateColumns: 'repeat(auto-fill, minmax(280px, 1fr))', gap: 14 }}>
        {visible.map((c) => (
          <FaceGroupTile key={c.cluster_id} cluster={c} photosById={photosById} />
        ))}
      </div>
    );
  } else {
    body = (
      <Card>
        {visible.map((c) => (
          <FaceGroupRow key={c.cluster_id} cluster={c} photosById={photosById} />
        ))}
      </Card>
    );
  }

  return (
    <>
      <Card>
        <div style={{ display: 'flex', justifyContent: 'space-between', gap: 12, flexWrap: 'wrap' }}>
          <div>
            <div style={{ fontSize: 15, fontWeight: 500 }}>Face groups</div>
            <div style={{ fontSize: 12, fontFamily: 'var(--mono)', color: 'var(--fg-2)', marginTop: 4 }}>
              {`${grouped.format(all.length)} group${plural(all.length, '', 's')} · showing ${grouped.format(visible.length)}`}
            </div>
          </div>
          <div style={{ display: 'flex', gap: 8, alignItems: 'center' }}>
            <ViewToggle
              options={[
                { id: 'grid', label: 'Grid', icon: 'grid' },
                { id: 'list', label: 'List', icon: 'list' },
              ]}
              value={view}
              onChange={setView}
            />
            <Button variant="secondary" icon="refresh" onClick={() => void groups.refetch()}>
              Refresh
            </Button>
            {runButton('primary')}
          </div>
        </div>
        <div style={{ display: 'flex', gap: 8, alignItems: 'flex-end', marginTop: 16 }}>
          <div style={{ flex: 1 }}>
            <Field label="Search">
              <Input icon="search" ariaLabel="Search face groups" placeholder="Filename of representative photo…" value={search} onChange={setSearch} />
            </Field>
          </div>
          <Button variant="ghost" size="sm" onClick={() => setSearch('')}>
            Reset
          </Button>
          <SortButtons
            sortBy={sortBy}
            sortOrder={sortOrder}
            onChange={(k, o) => {
              setSortBy(k);
              setSortOrder(o);
            }}
          />
        </div>
        <div style={{ marginTop: 14, fontSize: 12, color: 'var(--fg-3)' }}>
          {`Clustering at ${Math.round(threshold * 100)}% similarity · tune in Settings → Face clustering`}
        </div>
      </Card>
      {body}
    </>
  );
}
