// Whether the browser bridge still accepts this page: after the program restarts it has a new
// token, and this page can no longer reach it.
import { create } from 'zustand';
import { onEventStream } from '../bridge/transport';

type BridgeStatus = { restarted: boolean };

export const useBridgeStatus = create<BridgeStatus>()(() => ({ restarted: false }));

onEventStream((state) => {
  if (state === 'token-refused') useBridgeStatus.setState({ restarted: true });
});
