// Opens web addresses through the shell's opener; loaded only when first needed.
import { invoke } from './ipc';

export function openUrl(url: string): Promise<void> {
  return invoke<void>('plugin:opener|open_url', { url });
}
