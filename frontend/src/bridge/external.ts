// Opens an outside address in a new browser window.
import { transport } from './transport';

export async function openExternal(url: string): Promise<void> {
  if (transport().kind === 'native') {
    const { openUrl } = await import('./opener');
    return openUrl(url);
  }
  window.open(url, '_blank', 'noopener,noreferrer');
}
