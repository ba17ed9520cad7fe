import { createContext, useContext, useId, type ReactNode } from 'react';

type Props = { label?: ReactNode; hint?: ReactNode; children?: ReactNode; optional?: boolean };

// The id the field's label points at: the field's input takes it, so the label names the input.
const FieldContext = createContext<string | undefined>(undefined);

/** The id an input inside a `Field` takes, unless it is given one of its own. */
export const useFieldId = () => useContext(FieldContext);

export function Field({ label, hint, children, optional }: Props) {
  const id = useId();
  return (
    <div>
      <div style={{ display: 'flex', justifyContent: 'space-between', alignItems: 'baseline' }}>
        <label htmlFor={id} style={{ fontSize: 13, fontWeight: 500, color: 'var(--fg)' }}>
          {label}
        </label>
        {optional && <span style={{ fontSize: 12, color: 'var(--fg-3)' }}>Optional</span>}
      </div>
      <div style={{ marginTop: 6 }}>
        <FieldContext.Provider value={id}>{children}</FieldContext.Provider>
      </div>
      {hint && <div style={{ marginTop: 6, fontSize: 12, color: 'var(--fg-3)' }}>{hint}</div>}
    </div>
  );
}
