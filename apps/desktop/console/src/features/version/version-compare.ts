/** "v1.2.3-beta+7" → [1, 2, 3]; missing or non-numeric parts count as 0. */
export function parseVersion(text: string): [number, number, number] {
  const trimmed = text.replace(/^\D+/, '').split(/[+-]/)[0];
  const parts = trimmed.split('.');
  const num = (i: number) => (/^\d+$/.test(parts[i] ?? '') ? Number(parts[i]) : 0);
  return [num(0), num(1), num(2)];
}

export function compareVersions(a: string, b: string): number {
  const x = parseVersion(a);
  const y = parseVersion(b);
  for (let i = 0; i < 3; i += 1) {
    if (x[i] !== y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

export interface ReleaseComponent {
  component?: unknown;
  componentType?: unknown;
  version?: unknown;
  minVersion?: unknown;
  enforcement?: unknown;
}

export type UpgradeBadge = '升级必需' | '可升级' | null;

/** The badge for the program's `version` given the release train's reply. */
export function upgradeBadge(version: string, reply: unknown): UpgradeBadge {
  const components = (reply as { components?: unknown } | null)?.components;
  if (!Array.isArray(components)) return null;
  const entry = (components as ReleaseComponent[]).find(
    (c) => c && c.component === 'pontal' && c.componentType !== 'service',
  );
  if (!entry || typeof entry.version !== 'string') return null;
  if (compareVersions(version, entry.version) >= 0) return null;
  const belowMinimum = typeof entry.minVersion === 'string' && compareVersions(version, entry.minVersion) < 0;
  return belowMinimum || entry.enforcement === 'forced' ? '升级必需' : '可升级';
}
