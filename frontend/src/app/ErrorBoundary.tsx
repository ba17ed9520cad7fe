import { Component, type ErrorInfo, type ReactNode } from 'react';
import { Button, Icon } from '../ui';

type State = { error: unknown; info: ErrorInfo | null; failed: boolean };

export class ErrorBoundary extends Component<{ children?: ReactNode }, State> {
  state: State = { error: null, info: null, failed: false };

  static getDerivedStateFromError(error: unknown): Partial<State> {
    return { failed: true, error };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error('Error caught by ErrorBoundary:', error, info);
    this.setState({ info });
  }

  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <div
        style={{
          minHeight: '100vh',
          background: 'var(--bg)',
          display: 'flex',
          alignItems: 'center',
          justifyContent: 'center',
          padding: 24,
        }}
      >
        <div
          style={{
            maxWidth: 480,
            width: '100%',
            background: 'var(--bg-1)',
            border: '1px solid var(--line)',
            borderRadius: 'var(--r-lg)',
            padding: 28,
            display: 'flex',
            flexDirection: 'column',
            alignItems: 'center',
            textAlign: 'center',
            gap: 14,
          }}
        >
          <div
            style={{
              width: 48,
              height: 48,
              borderRadius: 12,
              background: 'rgba(239,68,68,0.08)',
              display: 'flex',
              alignItems: 'center',
              justifyContent: 'center',
              color: 'var(--red-fg)',
            }}
          >
            <Icon name="alert" size={20} />
          </div>
          <div style={{ fontSize: 18, fontWeight: 600 }}>Something broke</div>
          <div style={{ fontSize: 13, color: 'var(--fg-2)' }}>
            The app hit an unexpected error. Try resetting — your data and uploads stay intact in the background.
          </div>
          <div style={{ display: 'flex', gap: 8 }}>
            <Button
              variant="secondary"
              icon="refresh"
              onClick={() => this.setState({ failed: false, error: null, info: null })}
            >
              Reset
            </Button>
            <Button variant="primary" onClick={() => window.location.assign('/')}>
              Go home
            </Button>
          </div>
        </div>
      </div>
    );
  }
}
