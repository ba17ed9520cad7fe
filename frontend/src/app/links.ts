// Outside addresses the page opens; they belong to the deployment.
export const SITE_URL = 'https://veldana.app';
export const FORGOT_PASSWORD_URL = `${SITE_URL}/forgot-password`;
export const REGISTER_URL = `${SITE_URL}/register`;
export const COMPANY_URL = 'https://quillmar.com';

// The portal's address as the build setting `PORTAL_URL` gives it; empty when unset.
declare const __PORTAL_URL__: string;
const PORTAL_SETTING = typeof __PORTAL_URL__ === 'string' ? __PORTAL_URL__ : '';
export const DEFAULT_PORTAL_URL = `${SITE_URL}/events`;

/**
 * The portal's base address: trailing slashes dropped, then one trailing "/events". The share
 * links and the account links both start from it.
 */
export function portalBase(setting: string | null | undefined = PORTAL_SETTING): string {
  let base = (setting ?? '').trim() || DEFAULT_PORTAL_URL;
  base = base.replace(/\/+$/, '');
  if (base.endsWith('/events')) base = base.slice(0, -'/events'.length);
  base = base.replace(/\/+$/, '');
  return base || DEFAULT_PORTAL_URL.replace(/\/events$/, '');
}
