import { useEffect, useRef, useState } from 'react';
import { useFieldId } from './Field';
import { IconButton } from './IconButton';
import { maskDateInput, monthGrid, parseDisplayDate, toDisplayDate } from './dates';

type Props = {
  value?: string | null;
  onChange?: (value: string) => void;
  onValidityChange?: (valid: boolean) => void;
};

const MONTHS = new Intl.DateTimeFormat('en-GB', { month: 'long' });
const WEEKDAYS = ['S', 'M', 'T', 'W', 'T', 'F', 'S'];

export function DateField({ value, onChange, onValidityChange }: Props) {
  const id = useFieldId();
  const [text, setText] = useState(() => toDisplayDate(value));
  const [focus, setFocus] = useState(false);
  const [open, setOpen] = useState(false);
  const [view, setView] = useState<{ y: number; m: number }>(() => ({ y: 2000, m: 0 }));
  const boxRef = useRef<HTMLDivElement>(null);

  // Without focus the field always shows the last accepted date.
  useEffect(() => {
    if (!focus) setText(toDisplayDate(value));
  }, [value, focus]);

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (boxRef.current && !boxRef.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [open]);

  const parsed = parseDisplayDate(text);
  const invalid = text !== '' && parsed === null;
  const selected = parsed ?? (toDisplayDate(value) ? value! : null);

  const edit = (raw: string) => {
    const next = maskDateInput(raw);
    setText(next);
    const p = parseDisplayDate(next);
    if (p) onChange?.(p);
    onValidityChange?.(p !== null);
  };

  const toggle = () => {
    if (!open) {
      const base = selected ? selected.split('-').map(Number) : null;
      const now = new Date();
      setView(base ? { y: base[0], m: base[1] - 1 } : { y: now.getFullYear(), m: now.getMonth() });
    }
    setOpen(!open);
  };

  const move = (delta: number) =>
    setView(({ y, m }) => {
      const t = y * 12 + m + delta;
      return { y: Math.floor(t / 12), m: ((t % 12) + 12) % 12 };
    });

  const pick = (day: number) => {
    const iso = `${String(view.y).padStart(4, '0')}-${String(view.m + 1).padStart(2, '0')}-${String(day).padStart(2, '0')}`;
    setText(toDisplayDate(iso));
    onChange?.(iso);
    onValidityChange?.(true);
    setOpen(false);
  };

  const navButton = { width: 24, height: 24, borderRadius: 6, color: 'var(--fg-2)' } as const;

  return (
    <div ref={boxRef} style={{ position: 'relative' }}>
      <div
        style={{
          display: 'flex',
          alignItems: 'center',
          height: 34,
          width: '100%',
          padding: '0 8px 0 12px',
          background: 'var(--bg-1)',
          borderRadius: 'var(--r)',
          border: `1px solid ${invalid ? 'var(--red)' : focus ? 'var(--line-3)' : 'var(--line-2)'}`,
          boxShadow: focus ? '0 0 0 3px rgba(255,255,255,0.04)' : 'none',
          transition: 'border-color 120ms, box-shadow 120ms',
        }}
      >
        <input
          id={id}
          value={text}
          placeholder="DD/MM/YYYY"
          inputMode="numeric"
          onChange={(e) => edit(e.target.value)}
          onFocus={() => setFocus(true)}
          onBlur={() => setFocus(false)}
          style={{
            flex: 1,
            minWidth: 0,
            background: 'transparent',
            border: 'none',
            outline: 'none',
            fontFamily: 'var(--mono)',
            fontSize: 13,
            color: 'var(--fg)',
          }}
        />
        <IconButton icon="calendar" title="Pick a date" onClick={toggle} style={{ color: 'var(--fg-3)', padding: 4 }} />
      </div>
      {invalid && (
        <div style={{ marginTop: 4, fontSize: 11, color: 'var(--red)' }}>Enter a real date as DD/MM/YYYY.</div>
      )}
      {open && (
        <div
          style={{
            position: 'absolute',
            top: 'calc(100% + 6px)',
            left: 0,
            width: 252,
            zIndex: 60,
            background: 'var(--bg-1)',
            border: '1px solid var(--line-2)',
            borderRadius: 12,
            boxShadow: '0 12px 40px rgba(0,0,0,0.5)',
            padding: 10,
          }}
        >
          <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', marginBottom: 8 }}>
            <IconButton icon="arrowLeft" title="Previous month" size={13} onClick={() => move(-1)} style={navButton} />
            <span style={{ fontSize: 12, fontWeight: 500 }}>
              {MONTHS.format(new Date(view.y, view.m, 1))} {view.y}
            </span>
            <IconButton icon="arrowRight" title="Next month" size={13} onClick={() => move(1)} style={navButton} />
          </div>
          <div style={{ display: 'grid', gridTemplateColumns: 'repeat(7, 1fr)', gap: 2 }}>
            {WEEKDAYS.map((d, i) => (
              <div key={`w${i}`} style={{ textAlign: 'center', fontSize: 10, color: 'var(--fg-3)' }}>
                {d}
              </div>
            ))}
            {monthGrid(view.y, view.m).map((day, i) => {
              if (day === null) return <div key={`b${i}`} />;
              const iso = `${String(view.y).padStart(4, '0')}-${String(view.m + 1).padStart(2, '0')}-${String(day).padStart(2, '0')}`;
              const sel = iso === selected;
              return (
                <button
                  key={iso}
                  type="button"
                  onClick={() => pick(day)}
                  style={{
                    height: 28,
                    borderRadius: 6,
                    border: 'none',
                    fontFamily: 'var(--mono)',
                    fontSize: 12,
                    background: sel ? 'var(--white)' : 'transparent',
                    color: sel ? 'var(--black)' : 'var(--fg-2)',
                  }}
                >
                  {day}
                </button>
              );
            })}
          </div>
        </div>
      )}
    </div>
  );
}
