import { useState, type CSSProperties, type MouseEventHandler, type ReactNode } from 'react';

type Props = {
  children?: ReactNode;
  style?: CSSProperties;
  padded?: boolean;
  onClick?: MouseEventHandler<HTMLDivElement>;
  hoverable?: boolean;
};

export function Card({ children, style, padded = true, onClick, hoverable }: Props) {
  const [hover, setHover] = useState(false);
  return (
    <div
      onClick={onClick}
      onMouseEnter={hoverable ? () => setHover(true) : undefined}
      onMouseLeave={hoverable ? () => setHover(false) : undefined}
      style={{
        background: 'var(--bg-1)',
        border: `1px solid ${hoverable && hover ? 'var(--line-3)' : 'var(--line)'}`,
        borderRadius: 'var(--r-lg)',
        overflow: 'hidden',
        padding: padded ? 20 : 0,
        cursor: onClick ? 'pointer' : undefined,
        transition: 'border-color 120ms',
        ...style,
      }}
    >
      {children}
    </div>
  );
}
