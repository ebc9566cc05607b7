// Writes the tables of host-name processing as one C++ source file.
//   node generate.mjs UCD_DIR IDNA_DIR OUTPUT.cpp
// UCD_DIR holds the Unicode Character Database text files (Debian's
// unicode-data puts them in /usr/share/unicode), IDNA_DIR Unicode's
// IdnaMappingTable.txt (Debian's unicode-idna: /usr/share/unicode/idna). Both
// must be of the same Unicode version. The output defines what
// text/idna_tables.h declares:
//   mapping:        the IDNA mapping status of every code point, as URLs use it
//                   (STD3 rules off, deviations kept: both count as valid);
//   properties:     canonical combining class, Bidi_Class, Joining_Type and
//                   whether the code point is a mark (UnicodeData.txt,
//                   ArabicShaping.txt);
//   decompositions: full canonical decompositions (UnicodeData.txt; Hangul
//                   syllables are left to their algorithm);
//   compositions:   the pairs that canonical composition joins, without the
//                   full composition exclusions (CompositionExclusions.txt,
//                   singletons and non-starter decompositions).
import fs from 'node:fs';
import path from 'node:path';
import { MAX, codePoint, fail, read } from '../ucd_files.mjs';

const [ucdDir, idnaDir, output] = process.argv.slice(2);
if (!ucdDir || !idnaDir || !output) {
  console.error('usage: node generate.mjs UCD_DIR IDNA_DIR OUTPUT.cpp');
  process.exit(2);
}

const hex = (c) => c.toString(16).toUpperCase().padStart(4, '0');

function codePoints(text, where) {
  const t = text.trim();
  return t === '' ? [] : t.split(/\s+/).map((p) => codePoint(p, where));
}

// Lines of a UCD-style file without comments and blank lines, split at ";".
function records(file, text) {
  const out = [];
  text.split('\n').forEach((line, i) => {
    const data = line.split('#')[0].trim();
    if (data !== '') out.push({ fields: data.split(';').map((f) => f.trim()), where: `${file}:${i + 1}` });
  });
  return out;
}

function versionOf(file, text) {
  const v = /^# (?:Version: |\S+-)(\d+\.\d+\.\d+)/m.exec(text)?.[1];
  if (!v) fail(`${file} names no Unicode version`);
  return v;
}

// ---- UnicodeData.txt: category, combining class, Bidi_Class, decomposition --

const BIDI = ['L', 'R', 'AL', 'EN', 'ES', 'ET', 'AN', 'CS', 'NSM', 'BN', 'B', 'S', 'WS', 'ON',
              'LRE', 'LRO', 'RLE', 'RLO', 'PDF', 'LRI', 'RLI', 'FSI', 'PDI'];
const JOINING = ['U', 'C', 'D', 'L', 'R', 'T'];

const category = new Array(MAX + 1).fill('Cn');
const ccc = new Uint8Array(MAX + 1);
const bidi = new Uint8Array(MAX + 1);  // L where nothing is listed
const decomposition = new Map();       // code point -> its one-level canonical decomposition

const unicodeData = read(ucdDir, 'UnicodeData.txt');
let open = null;
let previous = -1;
unicodeData.split('\n').forEach((line, i) => {
  if (line.trim() === '') return;
  const where = `UnicodeData.txt:${i + 1}`;
  const f = line.split(';');
  if (f.length !== 15) fail(`${where}: expected 15 fields, found ${f.length}`);
  const c = codePoint(f[0], where);
  if (c <= previous) fail(`${where}: U+${hex(c)} out of order`);
  previous = c;
  const [name, cat, combining, bidiClass, decomp] = [f[1], f[2], f[3], f[4], f[5]];
  if (!/^[A-Z][a-z]$/.test(cat)) fail(`${where}: bad general category "${cat}"`);
  if (!/^\d{1,3}$/.test(combining) || Number(combining) > 254) fail(`${where}: bad combining class "${combining}"`);
  const b = BIDI.indexOf(bidiClass);
  if (b < 0) fail(`${where}: bad Bidi_Class "${bidiClass}"`);
  let first = c;
  if (open) {
    if (!name.endsWith(', Last>') || cat !== open.cat) fail(`${where}: expected the end of the block at line ${open.line}`);
    first = open.first;
    open = null;
  } else if (name.endsWith(', First>')) {
    open = { first: c, cat, line: i + 1 };
    return;
  }
  for (let x = first; x <= c; ++x) {
    category[x] = cat;
    ccc[x] = Number(combining);
    bidi[x] = b;
  }
  if (decomp !== '' && !decomp.startsWith('<')) decomposition.set(c, codePoints(decomp, where));
});
if (open) fail(`UnicodeData.txt: the block opened at line ${open.line} never ends`);
if (decomposition.size === 0) fail('UnicodeData.txt: no canonical decompositions found');

// ---- ArabicShaping.txt: Joining_Type ----------------------------------------

// What the file does not list is T for the categories Mn, Me and Cf, U otherwise.
const joining = new Uint8Array(MAX + 1);
for (let c = 0; c <= MAX; ++c) {
  if (category[c] === 'Mn' || category[c] === 'Me' || category[c] === 'Cf') joining[c] = JOINING.indexOf('T');
}
const shaping = read(ucdDir, 'ArabicShaping.txt');
versionOf('ArabicShaping.txt', shaping);
let joiningListed = 0;
for (const { fields, where } of records('ArabicShaping.txt', shaping)) {
  if (fields.length !== 4) fail(`${where}: expected 4 fields, found ${fields.length}`);
  const c = codePoint(fields[0], where);
  const j = JOINING.indexOf(fields[2]);
  if (j < 0) fail(`${where}: bad Joining_Type "${fields[2]}"`);
  joining[c] = j;
  ++joiningListed;
}
if (joiningListed === 0) fail('ArabicShaping.txt: no joining types found');

// ---- composition exclusions -------------------------------------------------

const exclusionsText = read(ucdDir, 'CompositionExclusions.txt');
versionOf('CompositionExclusions.txt', exclusionsText);
const excluded = new Set();
for (const { fields, where } of records('CompositionExclusions.txt', exclusionsText)) {
  if (fields.length !== 1 || /\s/.test(fields[0])) fail(`${where}: expected one code point`);
  const c = codePoint(fields[0], where);
  if (!decomposition.has(c)) fail(`${where}: U+${hex(c)} has no canonical decomposition to exclude`);
  excluded.add(c);
}
if (excluded.size === 0) fail('CompositionExclusions.txt: no exclusions found');

function fullDecomposition(c, depth = 0) {
  if (depth > 8) fail(`UnicodeData.txt: the decomposition of U+${hex(c)} does not end`);
  const d = decomposition.get(c);
  if (!d) return [c];
  return d.flatMap((x) => fullDecomposition(x, depth + 1));
}

const decompositions = [...decomposition.keys()].sort((a, b) => a - b).map((c) => [c, fullDecomposition(c)]);
const compositions = [];
for (const [c, d] of decomposition) {
  const singleton = d.length === 1;
  const nonStarter = ccc[c] !== 0 || ccc[d[0]] !== 0;
  if (d.length > 2) fail(`UnicodeData.txt: U+${hex(c)} decomposes into ${d.length} code points`);
  if (excluded.has(c) || singleton || nonStarter) continue;
  compositions.push([d[0], d[1], c]);
}
compositions.sort((a, b) => a[0] - b[0] || a[1] - b[1]);
for (let i = 1; i < compositions.length; ++i) {
  const [a, b] = [compositions[i - 1], compositions[i]];
  if (a[0] === b[0] && a[1] === b[1]) fail(`UnicodeData.txt: U+${hex(a[2])} and U+${hex(b[2])} compose from the same pair`);
}

// ---- IdnaMappingTable.txt ---------------------------------------------------

const STATUS = { valid: 0, ignored: 1, mapped: 2, disallowed: 3 };
// The URL Standard's flags: UseSTD3ASCIIRules off, nontransitional processing.
const STATUS_FOR_URLS = {
  valid: 'valid', deviation: 'valid', disallowed_STD3_valid: 'valid',
  mapped: 'mapped', disallowed_STD3_mapped: 'mapped',
  ignored: 'ignored', disallowed: 'disallowed',
};

const idnaText = read(idnaDir, 'IdnaMappingTable.txt');
const idnaVersion = versionOf('IdnaMappingTable.txt', idnaText);
const ucdVersion = versionOf('DerivedCoreProperties.txt', read(ucdDir, 'DerivedCoreProperties.txt'));
if (idnaVersion !== ucdVersion) fail(`IdnaMappingTable.txt is of Unicode ${idnaVersion}, the database of ${ucdVersion}`);

const mappingData = [];       // all mapping targets, one after another
const mappingAt = new Map();  // a target's text -> its offset, so that repeats share one copy
const mapping = [];           // [first, status, offset, length]
let next = 0;
for (const { fields, where } of records('IdnaMappingTable.txt', idnaText)) {
  if (fields.length < 2) fail(`${where}: too few fields`);
  const [first, last = first] = fields[0].split('..');
  const [a, b] = [codePoint(first, where), codePoint(last, where)];
  if (b < a) fail(`${where}: range runs backwards`);
  if (a !== next) fail(`${where}: U+${hex(a)} follows U+${hex(next - 1)}: ${a < next ? 'listed twice' : 'a gap'}`);
  next = b + 1;
  const status = STATUS_FOR_URLS[fields[1]];
  if (!status) fail(`${where}: unknown status "${fields[1]}"`);
  let offset = 0;
  let length = 0;
  if (status === 'mapped') {
    const target = codePoints(fields[2] ?? '', where);
    if (target.length === 0) fail(`${where}: "${fields[1]}" without a mapping`);
    if (target.length > 31) fail(`${where}: mapping longer than 31 code points`);
    const key = target.join(' ');
    if (!mappingAt.has(key)) {
      mappingAt.set(key, mappingData.length);
      mappingData.push(...target);
    }
    offset = mappingAt.get(key);
    length = target.length;
  }
  const prev = mapping[mapping.length - 1];
  // Neighbours with one meaning become one entry: the same status, and for
  // mapped ones the same target.
  if (prev && prev[1] === STATUS[status] && prev[2] === offset && prev[3] === length) continue;
  mapping.push([a, STATUS[status], offset, length]);
}
if (next !== MAX + 1) fail(`IdnaMappingTable.txt: ends at U+${hex(next - 1)}, not at U+10FFFF`);
if (mappingData.length >= 1 << 25) fail('IdnaMappingTable.txt: too many mapping targets');

// ---- properties as runs -----------------------------------------------------

const isMark = (c) => category[c] === 'Mn' || category[c] === 'Mc' || category[c] === 'Me';
const properties = [];  // [first, packed]
for (let c = 0; c <= MAX; ++c) {
  // packed: combining class (8 bits), Bidi_Class (5), Joining_Type (3), mark (1)
  const packed = ccc[c] | (bidi[c] << 8) | (joining[c] << 13) | ((isMark(c) ? 1 : 0) << 16);
  if (properties.length === 0 || properties[properties.length - 1][1] !== packed) properties.push([c, packed]);
}

// ---- output -----------------------------------------------------------------

function rows(items, perRow) {
  const lines = [];
  for (let i = 0; i < items.length; i += perRow) lines.push('    ' + items.slice(i, i + perRow).join(', ') + ',');
  return lines.join('\n');
}
const h = (c) => `0x${c.toString(16)}`;

let decompositionData = [];
const decompositionEntries = decompositions.map(([c, d]) => {
  const entry = `{${h(c)}, ${decompositionData.length}, ${d.length}}`;
  decompositionData = decompositionData.concat(d);
  return entry;
});

let out = '// Generated by generate.mjs from the Unicode Character Database and IdnaMappingTable.txt. Do not edit.\n';
out += '#include "text/idna_tables.h"\n\nnamespace dovrin::text::idna_tables {\n\nnamespace {\n\n';
out += `constexpr MappingEntry mapping_entries[] = {\n${rows(mapping.map(([a, s, o, l]) => `{${h(a)}, ${s | (l << 2) | (o << 7)}}`), 6)}\n};\n\n`;
out += `constexpr char32_t mapping_targets[] = {\n${rows(mappingData.map(h), 12)}\n};\n\n`;
out += `constexpr PropertyRun property_runs[] = {\n${rows(properties.map(([a, p]) => `{${h(a)}, ${h(p)}}`), 6)}\n};\n\n`;
out += `constexpr Decomposition decomposition_entries[] = {\n${rows(decompositionEntries, 6)}\n};\n\n`;
out += `constexpr char32_t decomposition_targets[] = {\n${rows(decompositionData.map(h), 12)}\n};\n\n`;
out += `constexpr Composition composition_entries[] = {\n${rows(compositions.map(([a, b, c]) => `{${h(a)}, ${h(b)}, ${h(c)}}`), 4)}\n};\n\n`;
out += '}  // namespace\n\n';
out += `const char version[] = "${idnaVersion}";\n`;
out += 'const std::span<const MappingEntry> mapping{mapping_entries};\n';
out += 'const std::span<const char32_t> mapping_data{mapping_targets};\n';
out += 'const std::span<const PropertyRun> properties{property_runs};\n';
out += 'const std::span<const Decomposition> decompositions{decomposition_entries};\n';
out += 'const std::span<const char32_t> decomposition_data{decomposition_targets};\n';
out += 'const std::span<const Composition> compositions{composition_entries};\n';
out += '\n}  // namespace dovrin::text::idna_tables\n';

fs.mkdirSync(path.dirname(output), { recursive: true });
fs.writeFileSync(output, out);
