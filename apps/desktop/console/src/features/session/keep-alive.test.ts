import { beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('./session-sync', () => ({ syncFromNative: vi.fn(async () => true) }));
vi.mock('./token-refresh', () => ({ refreshSession: vi.fn(async () => ({})) }));

const { keepAliveTick } = await import('./keep-alive');
const { syncFromNative } = await import('./session-sync');
const { refreshSession } = await import('./token-refresh');
const { storeMirrorRecord } = await import('@/lib/session/session-mirror');

beforeEach(() => {
  sessionStorage.clear();
  vi.mocked(syncFromNative).mockClear();
  vi.mocked(refreshSession).mockClear();
});

describe('keep-alive tick', () => {
  const now = 1_800_000_000_000;
  it.each([
    { name: 'no record', expiresIn: null, expected: 'sync' },
    { name: 'expired more than 30 s ago', expiresIn: -30_001, expected: 'sync' },
    { name: 'expired just now', expiresIn: -30_000, expected: 'refresh' },
    { name: 'expires within 5 minutes', expiresIn: 300_000, expected: 'refresh' },
    { name: 'expires later', expiresIn: 300_001, expected: 'nothing' },
  ])('$name → $expected', ({ expiresIn, expected }) => {
    if (expiresIn !== null) storeMirrorRecord({ accessToken: 'a', refreshToken: 'r', expiresAt: now + expiresIn, orgId: 'o' });
    keepAliveTick(now);
    const did = vi.mocked(syncFromNative).mock.calls.length
      ? 'sync'
      : vi.mocked(refreshSession).mock.calls.length
        ? 'refresh'
        : 'nothing';
    expect(did).toBe(expected);
  });
});
