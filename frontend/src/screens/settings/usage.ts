// The usage report of the studio for the current month.
import { useQuery } from '@tanstack/react-query';
import { commands } from '../../bridge/commands';
import { queryKeys } from '../../bridge/queryClient';

export type { UsageReport } from '../../bridge/commands';

export function useUsageReport() {
  return useQuery({
    queryKey: queryKeys.r2Usage(),
    queryFn: () => commands.get_r2_usage_detailed(),
    staleTime: 60_000,
  });
}
