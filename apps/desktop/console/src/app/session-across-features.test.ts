// Where sign-in meets the sync and the refresh: a sign-in amid syncs, and a refused refresh token that a sign-in must not revive.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installBridge, installFetch, makeToken } from '@/testing/fakes';
import { HOUR, alice, alice2, mine, stored, LOGOUT_VIEW, programWith, resetSessionState } from '@/testing/session-fixtures';
import { signIn } from '@/features/auth/sign-in';
import { refreshSession } from '@/features/session/token-refresh';
import { syncFromNative } from '@/features/session/session-sync';
import { REFUSED_REFRESH_TOKEN_KEY } from '@/lib/session/mirror-keys';
import { refusedRefreshToken } from '@/lib/session/refusal-memory';
import { readMirrorRecord, storeMirrorRecord } from '@/lib/session/session-mirror';
import type { SessionView } from '@/lib/session/native-session';

beforeEach(resetSessionState);

describe('clearing an empty mirror', () => {
  it('lets a sign-in finish while syncs keep reading the logout view', async () => {
    programWith(LOGOUT_VIEW);
    installFetch(async () => {
      await syncFromNative();
      await syncFromNative();
      return {
        status: 200,
        body: { access_token: alice, refresh_token: 'r1', expires_in: 3600, org_id: 'o1', scopes: ['launcher:pontal:read'] },
      };
    });
    await expect(signIn({ company: 'acme', username: 'alice', password: 'pw' })).resolves.toMatchObject({ refreshToken: 'r1' });
    expect(readMirrorRecord()?.refreshToken).toBe('r1');
  });
});

describe('a refresh token refused with 401', () => {
  const alice3 = makeToken({ sub: 'alice', n: 3 });
  const deadCopy = () => stored({ refreshToken: 'r-dead', expiresAt: Date.now() + 60_000 });

  /**
   * Signed in with `r-dead`, which the store holds too and the back-end
   * refuses. The store answers reads with what was last put there, by the
   * console's writes or by `other` (another program); `busy` fails writes;
   * a sign-in gets `signInToken` back.
   */
  function deadSession() {
    storeMirrorRecord(mine({ refreshToken: 'r-dead', expiresAt: Date.now() + 60_000 }));
    let view: SessionView | null = deadCopy();
    const store = {
      busy: false,
      signInToken: 'r-dead',
      other(next: SessionView) {
        view = next;
      },
    };
    const requests = installFetch((key) => {
      if (key === 'POST /auth/refresh') return { status: 401 };
      if (key === 'POST /auth/headless-login') {
        return {
          status: 200,
          body: { access_token: alice, refresh_token: store.signInToken, expires_in: 3600, org_id: 'o1', scopes: ['launcher:pontal:read'] },
        };
      }
      return { status: 200 };
    });
    installBridge((cmd, args) => {
      if (cmd === 'read_session_credential') return view;
      if (cmd === 'write_session_credential') {
        if (store.busy) throw 'session lock busy';
        view = { ...stored(), ...(args as Partial<SessionView>), updatedAt: Date.now() };
      }
      return null;
    });
    return { requests, store };
  }

  const signInAgain = () => signIn({ company: 'acme', username: 'alice', password: 'pw' });

  it.each([
    ['with the session storage at hand', false],
    ['with session storage that refuses to remember the refusal', true],
  ])('ends the session %s', async (_name, quota) => {
    deadSession();
    if (quota) {
      const setItem = Storage.prototype.setItem;
      vi.spyOn(Storage.prototype, 'setItem').mockImplementation(function (this: Storage, key: string, value: string) {
        if (key === REFUSED_REFRESH_TOKEN_KEY) throw new DOMException('quota', 'QuotaExceededError');
        setItem.call(this, key, value);
      });
    }
    await expect(refreshSession()).rejects.toThrow('会话已过期，请重新登录');
    expect(readMirrorRecord()).toBeNull();
    expect(localStorage.getItem('refresh_token')).toBeNull();
    expect(refusedRefreshToken()).toBe(quota ? null : 'r-dead');
  });

  it.each<[string, (store: ReturnType<typeof deadSession>['store']) => Promise<unknown>, string | null]>([
    ['the refused copy, untouched', async () => undefined, null],
    [
      'the same refresh token with a new access token, stored by another program',
      async (store) => store.other(stored({ refreshToken: 'r-dead', accessToken: alice3, expiresAt: Date.now() + HOUR, updatedAt: Date.now() })),
      alice3,
    ],
    [
      'the refused tokens stored anew',
      async (store) => store.other({ ...deadCopy(), expiresAt: Date.now() + HOUR, updatedAt: 43 }),
      alice2,
    ],
    [
      "another program's copy after a sign-in here got the same refresh token back",
      async (store) => {
        await signInAgain();
        expect(refusedRefreshToken()).toBeNull();
        store.other(stored({ refreshToken: 'r-dead', accessToken: alice3, expiresAt: Date.now() + 2 * HOUR, updatedAt: Date.now() }));
      },
      alice3,
    ],
    [
      'the refused copy, after a sign-in that could not be stored was rolled back',
      async (store) => {
        store.busy = true;
        store.signInToken = 'r1';
        await expect(signInAgain()).rejects.toThrow('session lock busy');
        store.busy = false;
      },
      null,
    ],
  ])('a sync that then finds %s', async (_name, then, taken) => {
    const { requests, store } = deadSession();
    const refreshes = () => requests.filter((r) => r.key === 'POST /auth/refresh').length;
    await expect(refreshSession()).rejects.toThrow('会话已过期，请重新登录');
    await then(store);
    await expect(syncFromNative()).resolves.toBe(taken !== null);
    expect(readMirrorRecord()?.accessToken ?? null).toBe(taken);
    expect(refreshes()).toBe(1);
  });
});
