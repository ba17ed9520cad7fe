// The faces tab: the recognition server, face processing of the event and its face jobs.
import { useMemo } from 'react';
import { commands } from '../../../bridge/commands';
import { useActionFailure } from '../../../app/actionFailure';
import { Card, Stat } from '../../../ui';
import { useChipAside } from '../../activity/chipAside';
import { useFaceJobs, useQueueStore } from '../../../stores/queue';
import { FaceGroupsCard } from './FaceGroupsCard';
import { applySidecarProgress, statsFigures, waitingPhotos } from './faces';
import { FaceJobsCard } from './faces/FaceJobsCard';
import { FaceProcessingCard } from './faces/FaceProcessingCard';
import { FaceServerCard } from './faces/FaceServerCard';
import { useAlive } from './faces/useAlive';
import { useFaceProgress } from './faces/useFaceProgress';
import { useFaceServer } from './faces/useFaceServer';
import { useSidecarPoll } from './faces/useSidecarPoll';

const grouped = new Intl.NumberFormat();

export function FacesTab({ eventId }: { eventId: string }) {
  // The tab shows the face work of its own, and the floating chip would sit over the face groups'
  // "Run matching" at the bottom right.
  useChipAside(true);
  const alive = useAlive(eventId);
  const { stats, prog, setProg, ownStats } = useFaceProgress(eventId, alive);
  const server = useFaceServer(eventId, alive);
  const load = useSidecarPoll(eventId, alive, (body) => setProg((p) => applySidecarProgress(p, body)));
  const faceJobs = useFaceJobs();
  const waitingCount = useMemo(() => waitingPhotos(faceJobs, eventId), [faceJobs, eventId]);
  const processing = useActionFailure('FacesTab');

  const startProcessing = (force: boolean, label: string) =>
    processing.guard(label, async () => {
      setProg((p) => ({ ...p, running: true, progress: 0 }));
      try {
        await commands.enqueue_event_face_processing({ eventId, forceReprocess: force });
        setTimeout(() => alive.current && void ownStats(), 1500);
      } catch (e) {
        if (alive.current) setProg((p) => ({ ...p, running: false }));
        throw e;
      }
    })();

  const loaded = stats.data !== undefined && stats.isFetched;
  const figures = statsFigures(stats.data, waitingCount);
  const { T, F, P, pct, waiting } = figures;
  // Jobs of the event still queued keep the view running whatever the last statistics said.
  const running = prog.running || waiting > 0;
  const online = server.status === 'online';
  const facePaused = useQueueStore((s) => s.facePaused);

  return (
    <div style={{ display: 'flex', flexDirection: 'column', gap: 16 }}>
      <FaceServerCard
        status={server.status}
        serverError={server.serverError}
        starting={server.start.isPending}
        onStart={() => server.start.mutate()}
        load={load}
      />

      <div style={{ display: 'grid', gridTemplateColumns: 'repeat(auto-fit, minmax(180px, 1fr))', gap: 14 }}>
        <Card>
          <Stat label="Total photos" value={loaded ? grouped.format(T) : '—'} />
        </Card>
        <Card>
          <Stat label="Faces detected" value={loaded ? grouped.format(F) : '—'} />
        </Card>
        <Card>
          <Stat label="Processed" value={loaded ? `${pct}%` : '—'} sub={loaded ? (T > 0 ? `${P}/${T} photos` : 'Upload photos first') : undefined} />
        </Card>
      </div>

      <FaceProcessingCard
        figures={figures}
        running={running}
        paused={facePaused}
        shownProgress={waiting > 0 ? pct : prog.progress}
        online={online}
        failure={processing.failure}
        onDismissFailure={processing.clear}
        onStart={(force, label) => void startProcessing(force, label)}
      />

      <FaceJobsCard eventId={eventId} />
      <FaceGroupsCard eventId={eventId} />
    </div>
  );
}
