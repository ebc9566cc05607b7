// The session mirror: clearing it, and the name it gives the user.
import { beforeEach, describe, expect, it } from 'vitest';
import { makeToken } from '@/testing/fakes';
import { mine, resetSessionState } from '@/testing/session-fixtures';
import { DISPLAY_NAME_KEY } from '@/lib/session/mirror-keys';
import { clearMirror, sessionGeneration, storeMirrorRecord } from '@/lib/session/session-mirror';
import { userName } from '@/lib/session/user-display';

beforeEach(resetSessionState);

describe('clearing an empty mirror', () => {
  it('is no change: the generation stays', () => {
    storeMirrorRecord(mine());
    clearMirror();
    const after = sessionGeneration();
    clearMirror();
    expect(sessionGeneration()).toBe(after);
  });
});

describe('the name in the top bar', () => {
  it.each([
    ['the name this sign-in remembered', 'acme · alice', { sub: 'alice', name: 'Alice' }, 'acme · alice'],
    ['the token name of a session taken over', null, { sub: 'bob', name: 'Bob B' }, 'Bob B'],
    ['its preferred user name', null, { sub: 'bob', preferred_username: 'bobby' }, 'bobby'],
    ['else its subject', null, { sub: 'user-bob' }, 'user-bob'],
  ])('%s', (_name, remembered, claims, shown) => {
    if (remembered) sessionStorage.setItem(DISPLAY_NAME_KEY, remembered);
    expect(userName(mine({ accessToken: makeToken(claims) }))).toBe(shown);
  });
});
