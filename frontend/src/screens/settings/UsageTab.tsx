// This month's object-store usage and the projected invoice.
import type { ReactNode } from 'react';
import { Badge, Button, Card, EmptyCard, Icon, Stat } from '../../ui';
import {
  fixed,
  formatCount,
  formatCurrency,
  formatFaceSize,
  formatPeriodDate,
  formatStorageSize,
  invoiceFooter,
  operationsView,
} from './format';
import { useUsageReport, type UsageReport } from './usage';

const muted = { color: 'var(--fg-3)' } as const;

function Grid({ min, gap, children }: { min: number; gap: number; children: ReactNode }) {
  return (
    <div style={{ display: 'grid', gridTemplateColumns: `repeat(auto-fit, minmax(${min}px, 1fr))`, gap }}>{children}</div>
  );
}

function OperationsCard({ report }: { report: UsageReport }) {
  const v = operationsView(report.operations ?? {}, report.costs?.operations_cost ?? 0);
  const value =
    v.total === null ? (
      <span style={muted}>Unavailable</span>
    ) : (
      <span style={{ display: 'inline-flex', alignItems: 'center', gap: 8 }}>
        {formatCount(v.total)}
        {v.freeBadge && (
          <Badge kind="live" dot>
            Free
          </Badge>
        )}
      </span>
    );
  return (
    <Card>
      <Stat label={v.label} value={value} sub={v.sub} />
      {v.bar && (
        <>
          <div
            data-testid="ops-bar"
            style={{ height: 4, borderRadius: 999, background: 'var(--bg-3)', marginTop: 10, overflow: 'hidden' }}
          >
            <div
              style={{
                height: '100%',
                width: `${v.bar.percent}%`,
                borderRadius: 999,
                background: v.bar.full ? 'var(--amber)' : 'var(--green)',
              }}
            />
          </div>
          <div style={{ fontSize: 12, marginTop: 8, ...muted }}>{v.line}</div>
        </>
      )}
    </Card>
  );
}

function UsageCards({ report, refreshing, onRefresh }: { report: UsageReport; refreshing: boolean; onRefresh: () => void }) {
  const { storage, costs, rates } = report;
  const free = Number(report.operations?.free_per_month) || 0;
  return (
    <div style={{ display: 'flex', flexDirection: 'column', gap: 16 }}>
      <Grid min={200} gap={14}>
        <Card>
          <Stat label="Events" value={formatCount(report.event_count)} />
        </Card>
        <Card>
          <Stat label="Photos" value={formatCount(storage?.photo_count)} />
        </Card>
        <Card>
          <Stat label="Faces tracked" value={formatCount(storage?.face_count)} />
        </Card>
      </Grid>
      <Grid min={240} gap={14}>
        <Card>
          <Stat
            label="Image storage (Cloudflare R2)"
            value={formatStorageSize(storage?.used)}
            sub={`₹${fixed(costs?.storage_cost, 2)} this month at ₹${rates?.image_storage_per_gb_inr}/GB-mo`}
          />
        </Card>
        {rates?.face_storage_per_gb_inr > 0 && (
          <Card>
            <Stat
              label="Face storage"
              value={formatFaceSize(storage?.face_bytes)}
              sub={`₹${fixed(costs?.face_storage_cost, 2)} this month at ₹${rates.face_storage_per_gb_inr}/GB-mo`}
            />
          </Card>
        )}
        <OperationsCard report={report} />
      </Grid>
      {report.fixed_charges?.length > 0 && (
        <Card>
          <div style={{ fontSize: 15, fontWeight: 500 }}>Fixed monthly charges</div>
          <div style={{ fontSize: 13, color: 'var(--fg-2)', marginTop: 4, marginBottom: 12 }}>
            Billed every month regardless of usage.
          </div>
          {report.fixed_charges.map((c, i) => (
            <div
              key={i}
              style={{ display: 'flex', justifyContent: 'space-between', padding: '10px 0', borderTop: '1px solid var(--line)', fontSize: 13 }}
            >
              <span>{c.label}</span>
              <span style={{ fontFamily: 'var(--mono)' }}>₹{fixed(c.amount, 2)}</span>
            </div>
          ))}
        </Card>
      )}
      <Card>
        <div style={{ display: 'flex', flexWrap: 'wrap', justifyContent: 'space-between', gap: 20 }}>
          <div style={{ minWidth: 260, flex: 1 }}>
            <div style={{ fontSize: 15, fontWeight: 500 }}>Projected next invoice</div>
            <div style={{ fontSize: 13, color: 'var(--fg-2)', marginTop: 4, maxWidth: 560 }}>
              Fixed charges plus image storage and uploads & downloads at today's usage. Your invoice is raised on the 1st
              for the month just ended, and charges storage as it stands that day — so this figure moves as you upload or
              delete.
            </div>
            <div style={{ fontFamily: 'var(--mono)', fontSize: 12, marginTop: 10, ...muted }}>
              {formatPeriodDate(report.period?.start)} – {formatPeriodDate(report.period?.end)}
            </div>
          </div>
          <div style={{ display: 'flex', alignItems: 'flex-start', gap: 10 }}>
            <div style={{ textAlign: 'right' }}>
              <div data-testid="invoice-total" style={{ fontFamily: 'var(--mono)', fontSize: 30, fontWeight: 600 }}>
                {formatCurrency(costs?.total_cost, 'INR')}
              </div>
              <div style={{ fontSize: 11, ...muted }}>
                ₹{fixed(costs?.subtotal, 0)} + ₹{fixed(costs?.gst, 0)} GST
              </div>
            </div>
            <Button variant="ghost" size="sm" icon="refresh" loading={refreshing} onClick={onRefresh}>
              Refresh
            </Button>
          </div>
        </div>
        <div style={{ display: 'flex', alignItems: 'center', gap: 8, marginTop: 16, fontSize: 12, color: 'var(--fg-2)' }}>
          <Icon name="info" size={14} />
          <span>{invoiceFooter(free, Number(costs?.fixed_cost) || 0, rates?.gst_percent)}</span>
        </div>
      </Card>
    </div>
  );
}

export function UsageTab() {
  const usage = useUsageReport();
  if (usage.isPending) {
    return (
      <Card>
        <div style={{ textAlign: 'center', ...muted }}>Loading usage…</div>
      </Card>
    );
  }
  if (!usage.data) {
    return (
      <EmptyCard
        icon="alert"
        title="Couldn't load usage"
        description="Check your network connection and retry."
        action={
          <Button variant="secondary" icon="refresh" loading={usage.isFetching} onClick={() => void usage.refetch()}>
            Retry
          </Button>
        }
      />
    );
  }
  return <UsageCards report={usage.data} refreshing={usage.isFetching} onRefresh={() => void usage.refetch()} />;
}
