// Views that draw upload progress of their own ask the floating chip to stand aside: it sits over
// the bottom right of the page, where it would cover that progress (the upload card's bar, its
// figures) and repeat it.
import { useEffect } from 'react';
import { create } from 'zustand';

const useAsks = create<{ asks: number }>(() => ({ asks: 0 }));

/** While `active`, the chip is not drawn. */
export function useChipAside(active: boolean) {
  useEffect(() => {
    if (!active) return;
    useAsks.setState((s) => ({ asks: s.asks + 1 }));
    return () => useAsks.setState((s) => ({ asks: s.asks - 1 }));
  }, [active]);
}

export const useChipStandsAside = () => useAsks((s) => s.asks > 0);
