// Invoices live on the studio's web portal; this tab only leads there.
import { Button, Card, Icon } from '../../ui';
import { openInNewWindow } from '../../bridge/newWindow';
import { accountPortalUrl } from './portalLinks';

export function InvoicesTab() {
  return (
    <Card>
      <div style={{ display: 'flex', alignItems: 'center', gap: 16, flexWrap: 'wrap' }}>
        <div
          style={{
            width: 44,
            height: 44,
            borderRadius: 10,
            background: 'var(--bg-3)',
            display: 'flex',
            alignItems: 'center',
            justifyContent: 'center',
            flexShrink: 0,
          }}
        >
          <Icon name="invoice" size={20} />
        </div>
        <div style={{ flex: 1, minWidth: 240 }}>
          <div style={{ fontSize: 15, fontWeight: 500 }}>Invoices & Billing</div>
          <div style={{ fontSize: 13, color: 'var(--fg-2)', marginTop: 4 }}>
            Manage invoices, payment methods, and subscription on your studio dashboard.
          </div>
        </div>
        <Button iconRight="arrowUpRight" onClick={() => openInNewWindow(accountPortalUrl('/account/billing'))}>
          Open billing portal →
        </Button>
      </div>
    </Card>
  );
}
