// Placeholder until the activity screen is built.
import { PageHeader } from '../../ui';

export function ActivityPage() {
  return <PageHeader title="Activity" />;
}
