// What both table generators need to read Unicode's data files: a stop with
// a message, a whole file, and a code point checked as it is parsed.
import fs from 'node:fs';
import path from 'node:path';

export const MAX = 0x10ffff;

export function fail(message) {
  console.error(`generate.mjs: ${message}`);
  process.exit(1);
}

export function read(dir, file) {
  const full = path.join(dir, file);
  try {
    return fs.readFileSync(full, 'utf8');
  } catch (e) {
    fail(`cannot read ${full}: ${e.message}`);
  }
}

export function codePoint(text, where) {
  if (!/^[0-9A-F]{4,6}$/.test(text)) fail(`${where}: bad code point "${text}"`);
  const c = parseInt(text, 16);
  if (c > MAX) fail(`${where}: code point ${text} beyond U+10FFFF`);
  return c;
}
