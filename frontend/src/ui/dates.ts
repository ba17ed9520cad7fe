// The date field's texts: shown as DD/MM/YYYY, handed on as YYYY-MM-DD.

/** "YYYY-MM-DD" becomes "DD/MM/YYYY"; anything else becomes empty. */
export function toDisplayDate(value: string | null | undefined): string {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec((value ?? '').trim());
  return m ? `${m[3]}/${m[2]}/${m[1]}` : '';
}

const daysIn = (year: number, month: number) => new Date(Date.UTC(year, month, 0)).getUTCDate();

/** A typed "D/M/YYYY" text as "YYYY-MM-DD", or null when it is no real date. */
export function parseDisplayDate(text: string): string | null {
  const m = /^(\d{1,2})\/(\d{1,2})\/(\d{4})$/.exec(text.trim());
  if (!m) return null;
  const day = Number(m[1]);
  const month = Number(m[2]);
  const year = Number(m[3]);
  if (month < 1 || month > 12 || day < 1 || day > 31 || year < 1000 || year > 9999) return null;
  if (day > daysIn(year, month)) return null;
  return `${m[3]}-${String(month).padStart(2, '0')}-${String(day).padStart(2, '0')}`;
}

/** Keeps up to 8 digits and sets the slashes: 12/05/2024. */
export function maskDateInput(text: string): string {
  const d = text.replace(/\D/g, '').slice(0, 8);
  return [d.slice(0, 2), d.slice(2, 4), d.slice(4, 8)].filter(Boolean).join('/');
}

/** The calendar's cells for a month: blanks (null) before the 1st and up to whole weeks. */
export function monthGrid(year: number, month0: number): (number | null)[] {
  const first = new Date(year, month0, 1).getDay();
  const last = daysIn(year, month0 + 1);
  const cells: (number | null)[] = Array(first).fill(null);
  for (let d = 1; d <= last; d++) cells.push(d);
  while (cells.length % 7) cells.push(null);
  return cells;
}
