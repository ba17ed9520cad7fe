// Actions shown under the pointer are shown for keyboard focus inside the same element too, so
// that Tab reaches them.
import { useState, type FocusEvent } from 'react';

export function useHoverOrFocus() {
  const [hover, setHover] = useState(false);
  const [focusIn, setFocusIn] = useState(false);
  return {
    hover,
    shown: hover || focusIn,
    handlers: {
      onMouseEnter: () => setHover(true),
      onMouseLeave: () => setHover(false),
      onFocus: () => setFocusIn(true),
      onBlur: (e: FocusEvent<HTMLElement>) => {
        if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setFocusIn(false);
      },
    },
  };
}
