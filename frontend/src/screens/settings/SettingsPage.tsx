// Placeholder until the settings screen is built.
import { PageHeader } from '../../ui';

export function SettingsPage() {
  return <PageHeader title="Settings" />;
}
