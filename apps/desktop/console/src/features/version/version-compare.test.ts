import { describe, expect, it } from 'vitest';
import { compareVersions, parseVersion, upgradeBadge } from './version-compare';

describe('version compare', () => {
  it.each([
    ['0.1.1', [0, 1, 1]],
    ['v1.2.3', [1, 2, 3]],
    ['1.2.3-beta.4', [1, 2, 3]],
    ['1.2.3+build.9', [1, 2, 3]],
    ['2', [2, 0, 0]],
    ['1.x.5', [1, 0, 5]],
    ['', [0, 0, 0]],
  ])('%s reads as %j', (text, parts) => {
    expect(parseVersion(text)).toEqual(parts);
  });

  it.each([
    ['0.1.1', '0.1.1', 0],
    ['0.1.1', '0.1.10', -1],
    ['0.10.0', '0.9.9', 1],
    ['v1.0.0', '1.0.0-rc1', 0],
  ])('%s vs %s → %i', (a, b, r) => {
    expect(compareVersions(a, b)).toBe(r);
  });
});

describe('upgrade badge', () => {
  const train = (entry: Record<string, unknown>) => ({
    components: [
      { component: 'pontal', componentType: 'service', version: '9.9.9', enforcement: 'forced' },
      { component: 'other', version: '5.0.0' },
      { component: 'pontal', componentType: 'desktop', ...entry },
    ],
  });
  it.each([
    ['same version', train({ version: '0.1.1', minVersion: '0.2.0' }), null],
    ['newer program', train({ version: '0.1.0' }), null],
    ['newer release', train({ version: '0.2.0', minVersion: '0.1.0' }), '可升级'],
    ['below the minimum', train({ version: '0.3.0', minVersion: '0.2.0' }), '升级必需'],
    ['forced', train({ version: '0.2.0', enforcement: 'forced' }), '升级必需'],
    ['only a service entry', { components: [{ component: 'pontal', componentType: 'service', version: '9.0.0' }] }, null],
    ['no components', {}, null],
    ['not an object', null, null],
  ])('%s', (_name, reply, badge) => {
    expect(upgradeBadge('0.1.1', reply)).toBe(badge);
  });
});
