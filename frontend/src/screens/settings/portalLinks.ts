// The studio portal's account pages, opened from the invoices and account tabs.
import { portalBase } from '../../app/links';
import { isOpenableUrl } from '../../app/safeUrl';
import { transport } from '../../bridge/transport';

export const accountPortalUrl = (path: '/account/billing' | '/account/profile' | '/account', base = portalBase()) =>
  `${base.replace(/\/+$/, '')}${path}`;

/** The page's own new window, without a handle back to this page. */
export function openInNewTab(url: string): void {
  if (!isOpenableUrl(url)) return;
  window.open(url, '_blank', 'noopener,noreferrer');
}

/**
 * The system browser through the shell's opener where the page runs in the shell's own web view;
 * a new window when the opener is missing or fails (and in the browser bridge, whose page already
 * is a browser).
 */
export async function openWithOpener(url: string): Promise<void> {
  if (!isOpenableUrl(url)) return;
  if (transport().kind === 'native') {
    try {
      const opener = await import('../../bridge/opener');
      if (typeof opener.openUrl === 'function') {
        await opener.openUrl(url);
        return;
      }
    } catch {
      // Falls through to the new window.
    }
  }
  openInNewTab(url);
}
