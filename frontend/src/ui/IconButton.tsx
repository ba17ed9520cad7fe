// A button that is one icon. Its title is its accessible name too; `stopPropagation` keeps its
// click from also reaching the tile or card it sits on.
import type { CSSProperties } from 'react';
import { Icon } from './Icon';

export function IconButton({
  icon,
  title,
  onClick,
  size = 14,
  stopPropagation = false,
  style,
}: {
  icon: string;
  title: string;
  onClick: () => void;
  size?: number;
  stopPropagation?: boolean;
  style?: CSSProperties;
}) {
  return (
    <button
      type="button"
      title={title}
      aria-label={title}
      onClick={(e) => {
        if (stopPropagation) e.stopPropagation();
        onClick();
      }}
      style={{ display: 'flex', alignItems: 'center', justifyContent: 'center', background: 'none', border: 'none', ...style }}
    >
      <Icon name={icon} size={size} />
    </button>
  );
}
