import { useState, type CSSProperties, type MouseEventHandler, type ReactNode } from 'react';
import { Icon } from './Icon';

export type ButtonVariant = 'primary' | 'secondary' | 'ghost' | 'danger' | 'accent';
export type ButtonSize = 'xs' | 'sm' | 'md' | 'lg';

const SIZES: Record<ButtonSize, { height: number; pad: number; font: number; gap: number; radius: number }> = {
  xs: { height: 24, pad: 8, font: 12, gap: 5, radius: 6 },
  sm: { height: 30, pad: 10, font: 13, gap: 6, radius: 6 },
  md: { height: 34, pad: 14, font: 13, gap: 7, radius: 6 },
  lg: { height: 40, pad: 18, font: 14, gap: 8, radius: 8 },
};

const VARIANTS: Record<ButtonVariant, { bg: string; fg: string; border: string; hover: string }> = {
  primary: { bg: 'var(--white)', fg: 'var(--black)', border: 'var(--white)', hover: 'var(--white-hover)' },
  secondary: { bg: 'transparent', fg: 'var(--fg)', border: 'var(--line-2)', hover: 'var(--bg-3)' },
  ghost: { bg: 'transparent', fg: 'var(--fg-2)', border: 'transparent', hover: 'var(--bg-3)' },
  danger: { bg: 'transparent', fg: 'var(--red-fg)', border: 'rgba(239,68,68,0.3)', hover: 'rgba(239,68,68,0.08)' },
  accent: { bg: 'var(--blue)', fg: 'var(--white)', border: 'var(--blue)', hover: 'var(--blue-hover)' },
};

type Props = {
  variant?: ButtonVariant;
  size?: ButtonSize;
  icon?: string;
  iconRight?: string;
  children?: ReactNode;
  onClick?: MouseEventHandler<HTMLButtonElement>;
  disabled?: boolean;
  style?: CSSProperties;
  type?: 'button' | 'submit' | 'reset';
  full?: boolean;
  title?: string;
  loading?: boolean;
  className?: string;
};

export function Button({
  variant = 'primary',
  size = 'md',
  icon,
  iconRight,
  children,
  onClick,
  disabled,
  style,
  type = 'button',
  full,
  title,
  loading,
  className,
}: Props) {
  const [hover, setHover] = useState(false);
  const s = SIZES[size];
  const v = VARIANTS[variant];
  const iconSize = s.font + 1;
  return (
    <button
      type={type}
      title={title}
      className={className}
      disabled={disabled || loading}
      onClick={onClick}
      onMouseEnter={() => setHover(true)}
      onMouseLeave={() => setHover(false)}
      style={{
        display: 'inline-flex',
        alignItems: 'center',
        justifyContent: 'center',
        whiteSpace: 'nowrap',
        gap: s.gap,
        height: s.height,
        padding: `0 ${s.pad}px`,
        fontSize: s.font,
        fontWeight: 500,
        letterSpacing: '-0.005em',
        borderRadius: s.radius,
        border: `1px solid ${v.border}`,
        background: hover && !disabled ? v.hover : v.bg,
        color: v.fg,
        width: full ? '100%' : undefined,
        cursor: disabled ? 'not-allowed' : 'pointer',
        opacity: disabled && !loading ? 0.5 : 1,
        transition: 'background 120ms',
        ...style,
      }}
    >
      {loading ? (
        <span
          data-busy=""
          style={{
            width: iconSize,
            height: iconSize,
            border: '1.5px solid currentColor',
            borderTopColor: 'transparent',
            borderRadius: '50%',
            animation: 'spin 0.7s linear infinite',
            flexShrink: 0,
          }}
        />
      ) : (
        icon && <Icon name={icon} size={iconSize} />
      )}
      {children}
      {iconRight && <Icon name={iconRight} size={iconSize} />}
    </button>
  );
}
