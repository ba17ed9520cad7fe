// A read-only summary of the signed-in user, with links to the portal's account pages.
import { useAuthStore } from '../../stores/auth';
import { Badge, Button, Card, Field, Input } from '../../ui';
import { openInNewWindow } from '../../bridge/newWindow';
import { accountPortalUrl } from './portalLinks';

export function AccountTab() {
  const user = useAuthStore((s) => s.user);
  const cardStyle = { flex: '1 1 360px', minWidth: 360 };
  return (
    <div style={{ display: 'flex', flexWrap: 'wrap', gap: 16, alignItems: 'flex-start' }}>
      <Card style={cardStyle}>
        <div style={{ fontSize: 15, fontWeight: 500 }}>Profile</div>
        <div style={{ fontSize: 13, color: 'var(--fg-2)', marginTop: 4, marginBottom: 16 }}>
          Read-only summary. Edit on the portal.
        </div>
        <div style={{ display: 'flex', flexDirection: 'column', gap: 14 }}>
          <Field label="Display name">
            <Input readOnly ariaLabel="Display name" value={user?.displayName || user?.username || ''} />
          </Field>
          <Field label="Username">
            <Input readOnly ariaLabel="Username" value={user?.username || ''} />
          </Field>
          <Field label="Role">
            {user?.isAdmin ? (
              <Badge kind="amber" dot>
                Admin
              </Badge>
            ) : (
              <Badge dot>Studio</Badge>
            )}
          </Field>
        </div>
        <div style={{ display: 'flex', justifyContent: 'flex-end', marginTop: 16 }}>
          <Button variant="secondary" iconRight="arrowUpRight" onClick={() => openInNewWindow(accountPortalUrl('/account/profile'))}>
            Edit on portal
          </Button>
        </div>
      </Card>
      <Card style={cardStyle}>
        <div style={{ fontSize: 15, fontWeight: 500 }}>Account, plan, password</div>
        <div style={{ fontSize: 13, color: 'var(--fg-2)', marginTop: 4 }}>
          Subscription, password changes, payment methods and cancellation are all on the web portal. Once you change your
          password there it takes effect on the desktop app too — sign out and back in to refresh.
        </div>
        <div style={{ display: 'flex', justifyContent: 'flex-end', marginTop: 16 }}>
          <Button iconRight="arrowUpRight" onClick={() => openInNewWindow(accountPortalUrl('/account'))}>
            Open account on portal
          </Button>
        </div>
      </Card>
    </div>
  );
}
