// What the update card and the prompt say for each updater state.
import type { UpdaterStatus } from './store';

type View = { status: UpdaterStatus; version: string | null; progress: number | null; error: string | null; failedStep?: 'check' | 'install' | null };

export function updateCardText(s: View): string {
  switch (s.status) {
    case 'checking':
      return 'Checking…';
    case 'available':
      return `Version ${s.version} is available. Installing downloads ~1.5 GB and restarts the app — finish or pause any uploads first.`;
    case 'downloading':
      return s.progress === null
        ? 'Downloading… the app will restart when it finishes.'
        : `Downloading… ${s.progress}%. The app will restart when it finishes.`;
    case 'uptodate':
      return 'You are on the latest version.';
    case 'error':
      return `${s.failedStep === 'install' ? 'Install failed' : 'Could not check'}: ${s.error ?? 'unknown error'}`;
    default:
      return 'Updates are checked shortly after launch and every 6 hours. Use the button to check now.';
  }
}

export function promptDescription(s: View): string {
  if (s.status !== 'downloading') return 'The app will download the update and restart. Do not start new uploads until it is back.';
  return s.progress === null
    ? 'Downloading the update… the app will restart when it finishes.'
    : `Downloading the update… ${s.progress}%. The app will restart when it finishes.`;
}
