import { QueryClientProvider } from '@tanstack/react-query';
import { queryClient } from '../bridge/queryClient';
import { AppShell } from './AppShell';
import { ErrorBoundary } from './ErrorBoundary';
import { SessionGate } from './SessionGate';
import { ToastProvider } from './Toast';

export function App() {
  return (
    <ErrorBoundary>
      <QueryClientProvider client={queryClient}>
        <ToastProvider>
          <SessionGate>
            <AppShell />
          </SessionGate>
        </ToastProvider>
      </QueryClientProvider>
    </ErrorBoundary>
  );
}
