// The top bar's activity button and its panel of the first active jobs.
import { useEffect, useRef, useState } from 'react';
import type { QueueJob } from '../../bridge/frameBatcher';
import { plural } from '../../app/plural';
import { useFaceJobs, useHeartbeat, useUploadJobs, type QueueKind } from '../../stores/queue';
import { Button, Icon, ProgressBar } from '../../ui';
import { firstActive, heartbeatLine, popoverLabel, popoverPercent } from './activity';
import { ellipsis } from './widgets';

export function ActivityPopoverRow({ job, kind }: { job: QueueJob; kind: QueueKind }) {
  const pct = popoverPercent(job);
  return (
    <div style={{ padding: '8px 14px' }} data-testid="popover-row">
      <div style={{ display: 'flex', alignItems: 'center', gap: 8, fontSize: 12 }}>
        <Icon name={kind === 'upload' ? 'file' : 'scan'} size={13} style={{ color: 'var(--fg-3)' }} />
        <span style={{ ...ellipsis, flex: 1 }}>{popoverLabel(job, kind)}</span>
        <span style={{ fontFamily: 'var(--mono)', color: 'var(--fg-2)' }}>{`${pct}%`}</span>
      </div>
      <div style={{ marginTop: 6 }}>
        <ProgressBar value={pct} height={2} />
      </div>
    </div>
  );
}

const heading = { padding: '10px 14px 2px', fontSize: 11, fontFamily: 'var(--mono)', textTransform: 'uppercase', color: 'var(--fg-3)' } as const;

export function ActivityPopover({ totalActive, onOpen }: { totalActive: number; onOpen: () => void }) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const h = useHeartbeat();
  const uploads = firstActive(useUploadJobs());
  const faces = firstActive(useFaceJobs());

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [open]);

  const live = totalActive > 0;
  return (
    <div ref={box} style={{ position: 'relative' }}>
      <button
        type="button"
        title="Activity"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
        style={{
          position: 'relative',
          display: 'flex',
          alignItems: 'center',
          justifyContent: 'center',
          width: 30,
          height: 30,
          background: 'none',
          border: 'none',
          borderRadius: 6,
          color: live ? 'var(--fg)' : 'var(--fg-2)',
        }}
      >
        <Icon name="activity" size={15} />
        {live && (
          <span style={{ position: 'absolute', top: 5, right: 5, width: 6, height: 6, borderRadius: '50%', background: 'var(--green-fg)' }} />
        )}
      </button>
      {open && (
        <div
          role="dialog"
          aria-label="Activity"
          style={{
            position: 'absolute',
            top: 'calc(100% + 8px)',
            right: 0,
            width: 380,
            maxHeight: 480,
            zIndex: 50,
            display: 'flex',
            flexDirection: 'column',
            background: 'var(--bg-1)',
            border: '1px solid var(--line-2)',
            borderRadius: 10,
            boxShadow: '0 12px 32px rgba(0,0,0,0.6)',
            overflow: 'hidden',
          }}
        >
          <div style={{ display: 'flex', alignItems: 'center', gap: 8, padding: '12px 14px', borderBottom: '1px solid var(--line)' }}>
            <span
              style={{
                width: 7,
                height: 7,
                borderRadius: '50%',
                background: live ? 'var(--green-fg)' : 'var(--fg-4)',
                animation: live ? 'pulse 1.4s ease-in-out infinite' : undefined,
              }}
            />
            <span style={{ fontSize: 13, fontWeight: 500, flex: 1 }}>
              {live ? `${totalActive} active task${plural(totalActive, '', 's')}` : 'All caught up'}
            </span>
            <span style={{ fontSize: 11, fontFamily: 'var(--mono)', color: 'var(--fg-2)' }}>{heartbeatLine(h)}</span>
          </div>
          <div style={{ overflowY: 'auto', flex: 1 }}>
            {uploads.length > 0 && (
              <>
                <div style={heading}>Uploads</div>
                {uploads.map((j) => (
                  <ActivityPopoverRow key={j.job_id} job={j} kind="upload" />
                ))}
              </>
            )}
            {faces.length > 0 && (
              <>
                <div style={heading}>Face processing</div>
                {faces.map((j) => (
                  <ActivityPopoverRow key={j.job_id} job={j} kind="face" />
                ))}
              </>
            )}
            {uploads.length === 0 && faces.length === 0 && (
              <div style={{ padding: '24px 14px', fontSize: 13, color: 'var(--fg-3)', textAlign: 'center' }}>
                Nothing in the queue right now.
              </div>
            )}
          </div>
          <div style={{ padding: 10, borderTop: '1px solid var(--line)', display: 'flex', justifyContent: 'flex-end' }}>
            <Button
              variant="secondary"
              size="sm"
              iconRight="arrowRight"
              onClick={() => {
                setOpen(false);
                onOpen();
              }}
            >
              View all
            </Button>
          </div>
        </div>
      )}
    </div>
  );
}
