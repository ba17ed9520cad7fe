import { useEffect, useRef, useState } from 'react';
import { useStudioSettings } from '../bridge/queries';
import { useAuthStore } from '../stores/auth';
import { activeJobCount, useHeartbeat, useQueueStore } from '../stores/queue';
import { ActivityPopover } from '../screens/activity/ActivityPopover';
import { Badge, BrandMark, Input, Kbd } from '../ui';
import { initialsOf } from './initials';
import { UserMenu } from './UserMenu';
import { shortcutHint } from './shortcut';

export type NavId = 'events' | 'activity' | 'branding' | 'settings';

const TABS: { id: NavId; label: string }[] = [
  { id: 'events', label: 'Events' },
  { id: 'activity', label: 'Activity' },
  { id: 'branding', label: 'Branding' },
  { id: 'settings', label: 'Settings' },
];

type Props = { active: NavId; onNavigate: (id: NavId) => void; search: string; onSearch: (text: string) => void };

export function TopBar({ active, onNavigate, search, onSearch }: Props) {
  const settings = useStudioSettings();
  const user = useAuthStore((s) => s.user);
  const ensureSubscribed = useQueueStore((s) => s.ensureSubscribed);
  const activeJobs = activeJobCount(useHeartbeat());
  const searchRef = useRef<HTMLInputElement>(null);
  const [logoFailed, setLogoFailed] = useState(false);

  useEffect(() => {
    void ensureSubscribed().catch(() => {});
  }, [ensureSubscribed]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key.toLowerCase() === 'k' && (e.ctrlKey || e.metaKey)) {
        e.preventDefault();
        searchRef.current?.focus();
        searchRef.current?.select();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const studioName = settings.data?.studio_name?.trim() || 'My Studio';
  const logo = settings.data?.studio_logo_url || null;
  useEffect(() => setLogoFailed(false), [logo]);
  const userLabel = user?.displayName?.trim() || user?.username || 'User';

  return (
    <header
      style={{
        position: 'sticky',
        top: 0,
        zIndex: 40,
        background: 'rgba(0,0,0,0.85)',
        backdropFilter: 'blur(12px)',
        WebkitBackdropFilter: 'blur(12px)',
        borderBottom: '1px solid var(--line)',
      }}
    >
      <div style={{ height: 56, margin: '0 24px', display: 'flex', alignItems: 'center', gap: 16 }}>
        <BrandMark size={22} />
        <span style={{ width: 1, height: 18, background: 'var(--line-2)', transform: 'rotate(20deg)' }} />
        <button
          type="button"
          onClick={() => onNavigate('events')}
          style={{
            display: 'flex',
            alignItems: 'center',
            gap: 8,
            background: 'none',
            border: 'none',
            padding: 0,
            fontSize: 13,
            fontWeight: 500,
            color: 'var(--fg)',
          }}
        >
          {logo ? (
            !logoFailed && (
              <img
                src={logo}
                alt=""
                onError={() => setLogoFailed(true)}
                style={{ width: 22, height: 22, borderRadius: 5, objectFit: 'cover' }}
              />
            )
          ) : (
            <span
              style={{
                width: 22,
                height: 22,
                borderRadius: 5,
                background: 'var(--bg-3)',
                border: '1px solid var(--line-2)',
                color: 'var(--fg-2)',
                fontSize: 10,
                fontFamily: 'var(--mono)',
                fontWeight: 600,
                display: 'flex',
                alignItems: 'center',
                justifyContent: 'center',
              }}
            >
              {initialsOf(studioName)}
            </span>
          )}
          <span>{studioName}</span>
        </button>
        <div style={{ flex: 1 }} />
        <div style={{ width: 320 }}>
          <Input
            inputRef={searchRef}
            ariaLabel="Search"
            icon="search"
            placeholder="Search events, photos, faces…"
            value={search}
            onChange={onSearch}
            suffix={<Kbd>{shortcutHint('K')}</Kbd>}
          />
        </div>
        <ActivityPopover totalActive={activeJobs} onOpen={() => onNavigate('activity')} />
        <span style={{ width: 1, height: 18, background: 'var(--line)' }} />
        <UserMenu initials={initialsOf(userLabel)} />
      </div>
      <nav style={{ height: 40, margin: '0 24px', display: 'flex' }}>
        {TABS.map((t) => {
          const on = t.id === active;
          return (
            <button
              key={t.id}
              type="button"
              aria-current={on ? 'page' : undefined}
              onClick={() => onNavigate(t.id)}
              style={{
                display: 'flex',
                alignItems: 'center',
                gap: 6,
                height: '100%',
                padding: '0 14px',
                background: 'none',
                border: 'none',
                borderBottom: `2px solid ${on ? 'var(--white)' : 'transparent'}`,
                fontSize: 13,
                fontWeight: 500,
                color: on ? 'var(--fg)' : 'var(--fg-2)',
              }}
            >
              {t.label}
              {t.id === 'activity' && activeJobs > 0 && (
                <Badge kind="blue" dot>
                  {activeJobs}
                </Badge>
              )}
            </button>
          );
        })}
      </nav>
    </header>
  );
}
