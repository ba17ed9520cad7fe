import { QueryClientProvider } from '@tanstack/react-query';
import { queryClient } from '../bridge/queryClient';
import { AppShell } from './AppShell';
import { ErrorBoundary } from './ErrorBoundary';
import { RestartNotice } from './RestartNotice';
import { SessionGate } from './SessionGate';
import { ToastProvider } from './Toast';

export function App() {
  return (
    <ErrorBoundary>
      <QueryClientProvider client={queryClient}>
        <ToastProvider>
          <RestartNotice />
          <SessionGate>
            <AppShell />
          </SessionGate>
        </ToastProvider>
      </QueryClientProvider>
    </ErrorBoundary>
  );
}
