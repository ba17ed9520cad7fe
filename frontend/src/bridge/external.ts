// Opens an outside address in a new browser window; only http, https, mailto and tel, on either
// transport, so that a new window never runs a script address or opens a local file.
import { isOpenableUrl } from '../app/safeUrl';
import { transport } from './transport';

export async function openExternal(url: string): Promise<void> {
  if (!isOpenableUrl(url)) throw new Error(`Not allowed to open url ${url}`);
  if (transport().kind === 'native') {
    const { openUrl } = await import('./opener');
    return openUrl(url);
  }
  window.open(url, '_blank', 'noopener,noreferrer');
}
