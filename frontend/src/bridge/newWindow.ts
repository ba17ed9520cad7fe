// Opens an address in a new window without waiting; a refused or failed open is only logged.
import { openExternal } from './external';

export function openInNewWindow(url: string): void {
  openExternal(url).catch((e) => console.warn('[opener] could not open', url, e));
}
