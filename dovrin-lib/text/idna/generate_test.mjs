// The generator on damaged copies of its data files: each must stop it with
// a message that names the fault, and write no table.
//   node generate_test.mjs UCD_DIR IDNA_DIR
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const [ucdDir, idnaDir] = process.argv.slice(2);
const generator = path.join(path.dirname(fileURLToPath(import.meta.url)), 'generate.mjs');
const files = {
  ucd: ['UnicodeData.txt', 'ArabicShaping.txt', 'CompositionExclusions.txt', 'DerivedCoreProperties.txt'],
  idna: ['IdnaMappingTable.txt'],
};

// Copies the data into a fresh folder, lets `damage` change one file's text,
// and runs the generator on the copy.
function generateWith(dir, file, damage) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'idna-gen-'));
  try {
    for (const [kind, names] of Object.entries(files)) {
      fs.mkdirSync(path.join(root, kind));
      for (const name of names) {
        let text = fs.readFileSync(path.join(kind === 'ucd' ? ucdDir : idnaDir, name), 'utf8');
        if (kind === dir && name === file) text = damage(text);
        fs.writeFileSync(path.join(root, kind, name), text);
      }
    }
    const output = path.join(root, 'out.cpp');
    const run = spawnSync(process.execPath, [generator, path.join(root, 'ucd'), path.join(root, 'idna'), output], { encoding: 'utf8' });
    return { status: run.status, stderr: run.stderr, written: fs.existsSync(output) };
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
}

const replaceLine = (start, by) => (text) => {
  const lines = text.split('\n');
  const i = lines.findIndex((l) => l.startsWith(start));
  assert.notEqual(i, -1, `no line starts with ${start}`);
  lines[i] = by(lines[i]);
  return lines.join('\n');
};

test('the undamaged data gives tables', () => {
  const r = generateWith(null, null, (t) => t);
  assert.equal(r.status, 0, r.stderr);
  assert.ok(r.written);
});

const cases = [
  ['idna', 'IdnaMappingTable.txt', 'a line dropped leaves a gap', replaceLine('00C0 ', () => ''), /U\+00C1 follows U\+00BF: a gap/],
  ['idna', 'IdnaMappingTable.txt', 'a line repeated', replaceLine('00C0 ', (l) => `${l}\n${l}`), /U\+00C0 follows U\+00C0: listed twice/],
  ['idna', 'IdnaMappingTable.txt', 'an unknown status', replaceLine('00C0 ', (l) => l.replace('mapped', 'mappd')), /unknown status "mappd"/],
  ['idna', 'IdnaMappingTable.txt', 'a mapping lost', replaceLine('00C0 ', (l) => l.replace('00E0', '')), /"mapped" without a mapping/],
  ['idna', 'IdnaMappingTable.txt', 'cut short', (t) => t.slice(0, t.indexOf('\nE0100')), /ends at U\+E00FF, not at U\+10FFFF/],
  ['idna', 'IdnaMappingTable.txt', 'another Unicode version', (t) => t.replace('Version: 15.0.0', 'Version: 14.0.0'), /is of Unicode 14\.0\.0, the database of 15\.0\.0/],
  ['ucd', 'UnicodeData.txt', 'a bad code point', replaceLine('00E9;', (l) => l.replace('00E9', '00G9')), /bad code point "00G9"/],
  ['ucd', 'UnicodeData.txt', 'a field lost', replaceLine('00E9;', (l) => l.replace(';;', ';')), /expected 15 fields/],
  ['ucd', 'UnicodeData.txt', 'an unknown Bidi_Class', replaceLine('00E9;', (l) => l.replace(';L;', ';Q;')), /bad Bidi_Class "Q"/],
  ['ucd', 'UnicodeData.txt', 'lines out of order', replaceLine('00E9;', (l) => l.replace(/^00E9/, '00E7')), /U\+00E7 out of order/],
  ['ucd', 'UnicodeData.txt', 'a block never closed', replaceLine('4DBF;', () => ''), /expected the end of the block/],
  ['ucd', 'ArabicShaping.txt', 'an unknown joining type', replaceLine('0628;', (l) => l.replace('; D;', '; X;')), /bad Joining_Type "X"/],
  ['ucd', 'CompositionExclusions.txt', 'an exclusion without a decomposition', (t) => `${t}\n0041\n`, /U\+0041 has no canonical decomposition/],
  ['ucd', 'CompositionExclusions.txt', 'emptied', () => '# CompositionExclusions-15.0.0.txt\n', /no exclusions found/],
];
for (const [dir, file, what, damage, message] of cases) {
  test(`${file}: ${what}`, () => {
    const r = generateWith(dir, file, damage);
    assert.equal(r.status, 1, r.stderr);
    assert.match(r.stderr, message);
    assert.ok(!r.written);
  });
}
