// Placeholder until the branding screen is built.
import { PageHeader } from '../../ui';

export function BrandingPage() {
  return <PageHeader title="Branding" />;
}
