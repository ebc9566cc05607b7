import { describe, expect, it } from 'vitest';
import { decodeTokenPayload } from '@/lib/session/jwt';
import { mirrorScopes } from '@/lib/session/session-mirror';
import { makeToken } from '@/testing/fakes';
import { ALL_PAGES, visibleNavigation } from './nav-items';

const paths = (scopes: string[]) => visibleNavigation(scopes).flatMap((g) => g.sections.flatMap((s) => s.items.map((i) => i.path)));
const groups = (scopes: string[]) => visibleNavigation(scopes).map((g) => g.key);

describe('navigation by scopes', () => {
  it.each([
    { scopes: [], groups: ['settings'], paths: ['/members'] },
    {
      scopes: ['pontal:code:read'],
      groups: ['dashboard', 'code', 'settings'],
      paths: ['/dashboard', '/issue', '/code-library', '/binding', '/serialization', '/trace', '/antiforgery', '/members', '/compliance'],
    },
    {
      scopes: ['pontal:code:create'],
      groups: ['code', 'settings'],
      paths: ['/issue', '/binding', '/serialization', '/trace', '/members'],
    },
    { scopes: ['pontal:routing:read'], groups: ['experience', 'settings'], paths: ['/routing', '/members'] },
    { scopes: ['pontal:agent:act'], groups: ['agent', 'settings'], paths: ['/agent', '/members'] },
    {
      scopes: ['pontal:openplatform:manage', 'pontal:domain:manage'],
      groups: ['settings'],
      paths: ['/devportal', '/integrations', '/credentials', '/domains', '/members'],
    },
    {
      scopes: ['pontal:profile:read', 'pontal:campaign:read'],
      groups: ['cdp', 'campaign', 'settings'],
      paths: ['/profiles', '/segments', '/receipts', '/campaigns', '/playbooks', '/round-trip', '/loyalty', '/promoters', '/members'],
    },
  ])('$scopes', ({ scopes, groups: g, paths: p }) => {
    expect(groups(scopes)).toEqual(g);
    expect(paths(scopes)).toEqual(p);
  });

  it('hides a group whose items are all hidden', () => {
    expect(groups(['unrelated'])).not.toContain('experience');
  });

  it('routes all 26 pages', () => {
    expect(ALL_PAGES).toHaveLength(26);
  });
});

describe("the user's scopes", () => {
  const record = (scopes: string[] | undefined, claims: Record<string, unknown>) => ({
    accessToken: makeToken({ sub: 'u', ...claims }),
    refreshToken: 'r',
    expiresAt: 0,
    scopes,
  });
  it.each([
    ['the record', record(['a', 'b'], { scopes: ['x'] }), ['a', 'b']],
    ['the token claim "scopes"', record(undefined, { scopes: ['x', 'y'] }), ['x', 'y']],
    ['the token claim "scope"', record([], { scope: 'p  q' }), ['p', 'q']],
    ['nothing', record(undefined, {}), []],
  ])('come from %s', (_name, rec, expected) => {
    expect(mirrorScopes(rec, decodeTokenPayload)).toEqual(expected);
  });
});
