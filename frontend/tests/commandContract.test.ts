// The page calls the back end only by the names of its command table: every `commands.{name}` in
// the page's sources is one of the table's, and no back-end command is called by a bare name.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { COMMAND_NAMES } from '../src/bridge/commands';
import { WIPES } from '../src/screens/settings/wipes';

const src = join(__dirname, '..', 'src');

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) return sources(p);
    return /\.(ts|tsx)$/.test(name) && !name.endsWith('.gen.ts') ? [p] : [];
  });
}

describe('command contract', () => {
  const table = new Set<string>(COMMAND_NAMES);
  const files = sources(src).map((p) => ({ p, text: readFileSync(p, 'utf8') }));

  it('names only commands of the table', () => {
    const called = new Set<string>();
    for (const { text } of files) for (const m of text.matchAll(/\bcommands\.([a-z0-9_]+)\b(?![.'])/g)) called.add(m[1]);
    for (const w of Object.values(WIPES)) called.add(w.command);
    expect(called.size).toBeGreaterThan(40);
    expect([...called].filter((name) => !table.has(name))).toEqual([]);
  });

  it('calls no back-end command by a bare name', () => {
    const bare = files.flatMap(({ p, text }) =>
      [...text.matchAll(/\binvoke(?:<[^()]*>)?\(\s*['"`]([^'"`]+)['"`]/g)]
        .map((m) => m[1])
        .filter((name) => !name.startsWith('plugin:'))
        .map((name) => `${p}: ${name}`),
    );
    expect(bare).toEqual([]);
  });
});
