// The usage report of the studio for the current month.
import { useQuery } from '@tanstack/react-query';
import { commands } from '../../bridge/commands.gen';
import { queryKeys } from '../../bridge/queryClient';
import type { Operations } from './format';

export type UsageReport = {
  event_count: number;
  storage: { used: number; face_bytes: number; photo_count: number; face_count: number };
  operations: Operations;
  costs: {
    storage_cost: number;
    face_storage_cost: number;
    operations_cost: number;
    fixed_cost: number;
    subtotal: number;
    gst: number;
    total_cost: number;
    currency?: string;
  };
  rates: { image_storage_per_gb_inr: number; face_storage_per_gb_inr: number; gst_percent: number };
  fixed_charges: { label: string; amount: number }[];
  period: { start: string; end: string };
};

export function useUsageReport() {
  return useQuery({
    queryKey: queryKeys.r2Usage(),
    queryFn: () => commands.get_r2_usage_detailed<UsageReport>(),
    staleTime: 60_000,
  });
}
