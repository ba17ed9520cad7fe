// Storage usage, invoices, the job queues, the account and the program's configuration.
import { useState } from 'react';
import { PageHeader, Tabs } from '../../ui';
import { AccountTab } from './AccountTab';
import { ConfigTab } from './ConfigTab';
import { InvoicesTab } from './InvoicesTab';
import { QueueSettingsTab } from './QueueSettingsTab';
import { UsageTab } from './UsageTab';

export type SettingsTabId = 'usage' | 'invoices' | 'queue' | 'account' | 'config';

const TABS: { value: SettingsTabId; label: string; icon: string }[] = [
  { value: 'usage', label: 'Usage', icon: 'cloud' },
  { value: 'invoices', label: 'Invoices', icon: 'invoice' },
  { value: 'queue', label: 'Processing Queue', icon: 'cpu' },
  { value: 'account', label: 'Account', icon: 'user' },
  { value: 'config', label: 'Config', icon: 'settings' },
];

export function SettingsPage() {
  const [tab, setTab] = useState<SettingsTabId>('usage');
  return (
    <div style={{ paddingBottom: 80, maxWidth: 1280, margin: '0 auto' }}>
      <PageHeader title="Settings" subtitle="Storage usage, invoices and account preferences." />
      <Tabs items={TABS} value={tab} onChange={setTab} />
      <div style={{ marginTop: 20 }}>
        {tab === 'usage' && <UsageTab />}
        {tab === 'invoices' && <InvoicesTab />}
        {tab === 'queue' && <QueueSettingsTab />}
        {tab === 'account' && <AccountTab />}
        {tab === 'config' && <ConfigTab />}
      </div>
    </div>
  );
}
