// Count texts: the noun takes "s" unless the count is exactly 1.
const grouped = new Intl.NumberFormat();

export function plural(n: number, noun: string, pluralNoun = `${noun}s`): string {
  return n === 1 ? noun : pluralNoun;
}

/** "1 photo", "2 photos", "1,204 photos". */
export function countText(n: number | null | undefined, noun: string, pluralNoun?: string): string {
  const v = typeof n === 'number' && Number.isFinite(n) ? n : 0;
  return `${grouped.format(v)} ${plural(v, noun, pluralNoun)}`;
}
