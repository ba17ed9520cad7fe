// The key hint of a shortcut as the machine's own keyboard names it.

type NavigatorLike = { platform?: string; userAgent?: string; userAgentData?: { platform?: string } };

/** Whether the page runs on an Apple system, whose shortcuts take ⌘ where others take Ctrl. */
export function isApplePlatform(nav: NavigatorLike | undefined = typeof navigator === 'undefined' ? undefined : navigator): boolean {
  const name = nav?.userAgentData?.platform || nav?.platform || nav?.userAgent || '';
  return /mac|iphone|ipad|ipod/i.test(name);
}

/** "⌘K" on an Apple system, "Ctrl K" elsewhere. */
export const shortcutHint = (key: string, nav?: NavigatorLike) => (isApplePlatform(nav) ? `⌘${key}` : `Ctrl ${key}`);
