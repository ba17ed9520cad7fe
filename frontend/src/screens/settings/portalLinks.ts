// The studio portal's account pages, opened from the invoices and account tabs.
import { portalBase } from '../../app/links';

export const accountPortalUrl = (path: '/account/billing' | '/account/profile' | '/account', base = portalBase()) =>
  `${base.replace(/\/+$/, '')}${path}`;
