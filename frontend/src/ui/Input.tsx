import { useState, type CSSProperties, type KeyboardEventHandler, type ReactNode, type Ref } from 'react';
import { useFieldId } from './Field';
import { Icon } from './Icon';

const HEIGHTS = { sm: 30, md: 34, lg: 40 } as const;

type Props = {
  value?: string | null;
  onChange?: (value: string) => void;
  placeholder?: string;
  icon?: string;
  type?: string;
  style?: CSSProperties;
  full?: boolean;
  autoFocus?: boolean;
  suffix?: ReactNode;
  size?: keyof typeof HEIGHTS;
  onKeyDown?: KeyboardEventHandler<HTMLInputElement>;
  readOnly?: boolean;
  name?: string;
  autoComplete?: string;
  inputRef?: Ref<HTMLInputElement>;
  ariaLabel?: string;
};

export function Input({
  value,
  onChange,
  placeholder,
  icon,
  type = 'text',
  style,
  full = true,
  autoFocus,
  suffix,
  size = 'md',
  onKeyDown,
  readOnly,
  name,
  autoComplete,
  inputRef,
  ariaLabel,
}: Props) {
  const [focus, setFocus] = useState(false);
  const id = useFieldId();
  return (
    <div
      style={{
        display: 'flex',
        alignItems: 'center',
        gap: 8,
        height: HEIGHTS[size],
        padding: '0 12px',
        width: full ? '100%' : undefined,
        background: 'var(--bg-1)',
        border: `1px solid ${focus ? 'var(--line-3)' : 'var(--line-2)'}`,
        borderRadius: 'var(--r)',
        boxShadow: focus ? '0 0 0 3px rgba(255,255,255,0.04)' : 'none',
        transition: 'border-color 120ms, box-shadow 120ms',
        ...style,
      }}
    >
      {icon && <Icon name={icon} size={14} style={{ color: 'var(--fg-3)' }} />}
      <input
        ref={inputRef}
        id={id}
        type={type}
        name={name}
        aria-label={ariaLabel}
        value={value ?? ''}
        placeholder={placeholder}
        autoFocus={autoFocus}
        autoComplete={autoComplete}
        readOnly={readOnly}
        onKeyDown={onKeyDown}
        onChange={(e) => onChange?.(e.target.value)}
        onFocus={() => setFocus(true)}
        onBlur={() => setFocus(false)}
        style={{
          flex: 1,
          minWidth: 0,
          height: '100%',
          background: 'transparent',
          border: 'none',
          outline: 'none',
          fontSize: 13,
          color: 'var(--fg)',
        }}
      />
      {suffix && <span style={{ fontSize: 12, color: 'var(--fg-3)', flexShrink: 0 }}>{suffix}</span>}
    </div>
  );
}
