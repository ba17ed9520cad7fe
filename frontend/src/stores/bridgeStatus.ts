// Whether the browser bridge still accepts this page: after the program restarts it has a new
// token, and this page can no longer reach it.
import { create } from 'zustand';
import { bridgeToken, onEventStream } from '../bridge/transport';

type BridgeStatus = { restarted: boolean };

export const useBridgeStatus = create<BridgeStatus>()(() => ({ restarted: false }));

onEventStream((state) => {
  if (state === 'token-refused') useBridgeStatus.setState({ restarted: true });
});

/**
 * The new start's address pasted into this tab differs from the old one only in its fragment, so
 * the browser does not load the page again: the page takes the new token and loads itself again,
 * connected to the new start, with the banner gone.
 */
export function adoptPastedToken(reload: () => void = () => window.location.reload()): boolean {
  if (typeof window === 'undefined' || !useBridgeStatus.getState().restarted) return false;
  if (!/(?:^#|&)token=/.test(window.location.hash)) return false;
  bridgeToken(); // kept for the page that loads next
  reload();
  return true;
}

if (typeof window !== 'undefined') window.addEventListener('hashchange', () => void adoptPastedToken());
