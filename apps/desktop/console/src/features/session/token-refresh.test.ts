// Renewing the session: the guard, the adopt step, the refresh and a refused refresh token.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installBridge, installFetch } from '@/testing/fakes';
import { HOUR, alice2, bob, mine, stored, LOGOUT_VIEW, programWith, refreshReply, resetSessionState } from '@/testing/session-fixtures';
import { adoptStoredSession, guardSnapshot, refreshSession } from './token-refresh';
import { syncFromNative } from '@/features/session/session-sync';
import { refusedRefreshToken } from '@/lib/session/refusal-memory';
import { readMirrorRecord, storeMirrorRecord } from '@/lib/session/session-mirror';
import type { SessionView } from '@/lib/session/native-session';

beforeEach(resetSessionState);

describe('guard snapshot', () => {
  it('copies the stored session into the guard', async () => {
    storeMirrorRecord(mine());
    programWith(stored());
    await expect(guardSnapshot()).resolves.toEqual({ accessToken: alice2, refreshToken: 'r-stored', userKey: 'alice:o1', updatedAt: 42 });
  });

  it.each([
    ['nothing stored', null, { accessToken: null, refreshToken: null, userKey: null, updatedAt: null }],
    ['session commands missing', 'Command read_session_credential not found', undefined],
  ])('%s', async (_name, view, guard) => {
    storeMirrorRecord(mine());
    programWith(view);
    await expect(guardSnapshot()).resolves.toEqual(guard);
    expect(readMirrorRecord()).not.toBeNull();
  });

  it.each([
    ['the logout view', LOGOUT_VIEW],
    ['another identity', stored({ accessToken: bob, userKey: 'bob:o1' })],
    ['another organisation', stored({ orgId: 'o2' })],
  ])('%s clears the mirror and fails with "session changed"', async (_name, view) => {
    storeMirrorRecord(mine());
    programWith(view);
    await expect(guardSnapshot()).rejects.toThrow('session changed');
    expect(readMirrorRecord()).toBeNull();
  });

  it('fails with any other rejection', async () => {
    programWith('boom');
    await expect(guardSnapshot()).rejects.toThrow('boom');
  });

  it('gives no guard outside the program', async () => {
    await expect(guardSnapshot()).resolves.toBeUndefined();
  });
});

describe('adopt step', () => {
  it('takes over a newer session of the same user and organisation', async () => {
    storeMirrorRecord(mine());
    programWith(stored());
    const adopted = await adoptStoredSession('o1');
    expect(adopted).toMatchObject({ accessToken: alice2, refreshToken: 'r-stored', idToken: 'id-1' });
    expect(readMirrorRecord()?.accessToken).toBe(alice2);
  });

  it.each([
    ['no organisation given', stored(), null],
    ['another organisation given', stored(), 'o2'],
    ['no refresh token', stored({ refreshToken: '' }), 'o1'],
    ['no access token', stored({ accessToken: '' }), 'o1'],
    ['another identity', stored({ accessToken: bob }), 'o1'],
    ['an earlier expiry', stored({ expiresAt: Date.now() + 1000 }), 'o1'],
    ['the same refresh token', stored({ refreshToken: 'r-mine' }), 'o1'],
    ['the logout view', LOGOUT_VIEW, 'o1'],
    ['nothing stored', null, 'o1'],
    ['a rejection', 'Command read_session_credential not found', 'o1'],
  ])('adopts nothing with %s', async (_name, view, orgId) => {
    storeMirrorRecord(mine());
    programWith(view);
    await expect(adoptStoredSession(orgId)).resolves.toBeNull();
    expect(readMirrorRecord()?.refreshToken).toBe('r-mine');
  });

  it('adopts nothing without a console identity', async () => {
    programWith(stored());
    await expect(adoptStoredSession('o1')).resolves.toBeNull();
  });

  it('adopts nothing when the session changed during the read', async () => {
    storeMirrorRecord(mine());
    installBridge(() => {
      storeMirrorRecord(mine({ refreshToken: 'r-local' }));
      return stored();
    });
    await expect(adoptStoredSession('o1')).resolves.toBeNull();
    expect(readMirrorRecord()?.refreshToken).toBe('r-local');
  });
});

describe('token refresh', () => {
  it('outside the program posts the refresh token and stores the reply', async () => {
    storeMirrorRecord(mine({ expiresAt: Date.now() + 1000 }));
    const requests = installFetch(() => refreshReply());
    const record = await refreshSession();
    expect(requests.map((r) => [r.key, r.body])).toEqual([['POST /auth/refresh', { organizationId: 'o1', refreshToken: 'r-mine' }]]);
    expect(record).toMatchObject({ refreshToken: 'r-new', idToken: 'id-1', orgId: 'o1', scopes: ['a'] });
    expect(readMirrorRecord()?.refreshToken).toBe('r-new');
    expect(localStorage.getItem('refresh_token')).toBe('r-new');
  });

  it('without the session commands renews as in a plain browser', async () => {
    storeMirrorRecord(mine({ expiresAt: Date.now() + 1000 }));
    const requests = installFetch(() => refreshReply());
    const bridge = installBridge((cmd) => {
      throw `Command ${cmd} not found`;
    });
    await expect(refreshSession()).resolves.toMatchObject({ refreshToken: 'r-new' });
    expect(requests.map((r) => [r.key, r.body])).toEqual([['POST /auth/refresh', { organizationId: 'o1', refreshToken: 'r-mine' }]]);
    expect(bridge.sessionCalls().map((c) => c.cmd)).toEqual(['read_session_credential', 'read_session_credential', 'write_session_credential']);
    expect(readMirrorRecord()?.refreshToken).toBe('r-new');
  });

  it('shares one run between calls with equal inputs', async () => {
    storeMirrorRecord(mine());
    const requests = installFetch(() => refreshReply());
    const [a, b] = await Promise.all([refreshSession(), refreshSession()]);
    expect(a).toBe(b);
    expect(requests).toHaveLength(1);
  });

  it('uses an adopted session that is fresh enough without a network call', async () => {
    storeMirrorRecord(mine({ expiresAt: Date.now() + 1000 }));
    const requests = installFetch(() => refreshReply());
    const bridge = programWith(stored());
    await expect(refreshSession()).resolves.toMatchObject({ refreshToken: 'r-stored' });
    expect(requests).toHaveLength(0);
    expect(bridge.sessionCalls().map((c) => c.cmd)).toEqual(['read_session_credential']);
  });

  it('renews with the refresh token of an adopted session that is about to expire, guarded by the snapshot', async () => {
    storeMirrorRecord(mine({ expiresAt: Date.now() - 1000 }));
    const requests = installFetch(() => refreshReply());
    const near = stored({ expiresAt: Date.now() + 10_000 });
    const bridge = programWith(near);
    await refreshSession();
    expect(requests[0].body).toEqual({ organizationId: 'o1', refreshToken: 'r-stored' });
    const write = bridge.sessionCalls().find((c) => c.cmd === 'write_session_credential');
    expect(write?.args).toMatchObject({
      refreshToken: 'r-new',
      userKey: 'alice:o1',
      updatedBy: 'localhost',
      expectedSession: { accessToken: alice2, refreshToken: 'r-stored', userKey: 'alice:o1', updatedAt: 42 },
    });
  });

  it('on 401 outside the program clears the session', async () => {
    storeMirrorRecord(mine());
    installFetch(() => ({ status: 401 }));
    await expect(refreshSession()).rejects.toThrow('会话已过期，请重新登录');
    expect(readMirrorRecord()).toBeNull();
    expect(localStorage.getItem('refresh_token')).toBeNull();
  });

  it('on 401 takes over a session that another process renewed meanwhile', async () => {
    storeMirrorRecord(mine());
    let view: SessionView | null = null;
    installFetch(() => {
      view = stored();
      return { status: 401 };
    });
    programWith(null);
    window.__DOVRIN_IPC__!.invoke = async (cmd: string) => (cmd === 'read_session_credential' ? view : null);
    await expect(refreshSession()).resolves.toMatchObject({ refreshToken: 'r-stored' });
    expect(readMirrorRecord()?.refreshToken).toBe('r-stored');
  });

  it.each([
    [500, '会话续期暂时失败（HTTP 500），请稍后重试'],
    [403, '会话续期暂时失败（HTTP 403），请稍后重试'],
  ])('status %i fails with its number', async (status, text) => {
    storeMirrorRecord(mine());
    installFetch(() => ({ status }));
    await expect(refreshSession()).rejects.toThrow(text);
    expect(readMirrorRecord()?.refreshToken).toBe('r-mine');
  });

  it('gives up on a reply that arrives after a local change', async () => {
    storeMirrorRecord(mine());
    installFetch(() => {
      storeMirrorRecord(mine({ refreshToken: 'r-other' }));
      return refreshReply();
    });
    await expect(refreshSession()).rejects.toThrow('会话已变更，忽略旧续期响应');
    expect(readMirrorRecord()?.refreshToken).toBe('r-other');
  });

  it('gives up before the request when the session changed while adopting', async () => {
    storeMirrorRecord(mine());
    const requests = installFetch(() => refreshReply());
    installBridge(() => {
      storeMirrorRecord(mine({ refreshToken: 'r-local' }));
      return null;
    });
    await expect(refreshSession()).rejects.toThrow('会话已变更，忽略旧续期请求');
    expect(requests).toHaveLength(0);
  });

  it('a 401 after a local change fails like any other status', async () => {
    storeMirrorRecord(mine());
    installFetch(() => {
      storeMirrorRecord(mine({ refreshToken: 'r-other' }));
      return { status: 401 };
    });
    await expect(refreshSession()).rejects.toThrow('会话续期暂时失败（HTTP 401），请稍后重试');
    expect(readMirrorRecord()?.refreshToken).toBe('r-other');
  });

  it('when the guarded write meets "session changed", syncs and takes the stored session', async () => {
    storeMirrorRecord(mine({ expiresAt: Date.now() - 1000 }));
    installFetch(() => refreshReply());
    let reads = 0;
    const later = stored({ refreshToken: 'r-other-process', expiresAt: Date.now() + 3 * HOUR });
    programWith(null, (cmd) => {
      if (cmd === 'write_session_credential') throw 'session changed';
      return null;
    });
    const base = window.__DOVRIN_IPC__!.invoke;
    window.__DOVRIN_IPC__!.invoke = async (cmd, args) => {
      if (cmd === 'read_session_credential') return reads++ < 2 ? stored({ refreshToken: 'r-mine', expiresAt: Date.now() - 500 }) : later;
      return base(cmd, args);
    };
    await expect(refreshSession()).rejects.toThrow('session changed');
    expect(readMirrorRecord()?.refreshToken).toBe('r-other-process');
  });

  it('when the stored session vanished before the guarded write, the sync renews in a run of its own', async () => {
    storeMirrorRecord(mine({ expiresAt: Date.now() - 1000 }));
    let replies = 0;
    const requests = installFetch(() => {
      replies += 1;
      return { status: 200, body: { ...refreshReply().body, refresh_token: replies === 1 ? 'r-new' : 'r-newer' } };
    });
    let reads = 0;
    let writes = 0;
    const bridge = installBridge((cmd) => {
      if (cmd === 'read_session_credential') {
        reads += 1;
        return reads <= 2 ? stored({ refreshToken: 'r-mine', expiresAt: Date.now() - 500 }) : null;
      }
      if (cmd === 'write_session_credential' && ++writes === 1) throw 'session changed';
      return null;
    });
    await expect(refreshSession()).rejects.toThrow('session changed');
    expect(requests.map((r) => r.body)).toEqual([
      { organizationId: 'o1', refreshToken: 'r-mine' },
      { organizationId: 'o1', refreshToken: 'r-mine' },
    ]);
    const guards = bridge.sessionCalls().filter((c) => c.cmd === 'write_session_credential').map((c) => c.args.expectedSession);
    expect(guards).toEqual([
      { accessToken: alice2, refreshToken: 'r-mine', userKey: 'alice:o1', updatedAt: 42 },
      { accessToken: null, refreshToken: null, userKey: null, updatedAt: null },
    ]);
    expect(readMirrorRecord()?.refreshToken).toBe('r-newer');
  });
});

describe('a refresh token the back-end refused', () => {
  /** Signed in with `r-dead`, which the store holds too and the back-end refuses. */
  function deadSession() {
    storeMirrorRecord(mine({ refreshToken: 'r-dead', expiresAt: Date.now() + 60_000 }));
    const requests = installFetch((key) => (key === 'POST /auth/refresh' ? { status: 401 } : { status: 200 }));
    const bridge = programWith(stored({ refreshToken: 'r-dead', expiresAt: Date.now() + 60_000 }));
    return { requests, bridge };
  }

  it('is not taken back from the store by the syncs that follow', async () => {
    const { requests, bridge } = deadSession();
    await expect(refreshSession()).rejects.toThrow('会话已过期，请重新登录');
    expect(readMirrorRecord()).toBeNull();
    expect(localStorage.getItem('refresh_token')).toBeNull();
    expect(refusedRefreshToken()).toBe('r-dead');

    for (let i = 0; i < 3; i += 1) await expect(syncFromNative()).resolves.toBe(false);
    expect(readMirrorRecord()).toBeNull();
    expect(requests.filter((r) => r.key === 'POST /auth/refresh')).toHaveLength(1);
    // the store is the other programs' as well: it is only read
    expect(new Set(bridge.sessionCalls().map((c) => c.cmd))).toEqual(new Set(['read_session_credential']));
  });

  it('is not adopted again when a refresh starts from the remembered token alone', async () => {
    localStorage.setItem('refresh_token', 'r-dead');
    localStorage.setItem('session_user_key', 'alice:o1');
    localStorage.setItem('selected_org_id', 'o1');
    const requests = installFetch(() => ({ status: 401 }));
    programWith(stored({ refreshToken: 'r-dead', expiresAt: Date.now() + 10_000 }));
    await expect(refreshSession()).rejects.toThrow('会话已过期，请重新登录');
    expect(requests).toHaveLength(1);
    expect(readMirrorRecord()).toBeNull();
    await expect(adoptStoredSession('o1')).resolves.toBeNull();
  });

  it('is forgotten once the store holds a session with another refresh token, which is taken over', async () => {
    deadSession();
    await expect(refreshSession()).rejects.toThrow();
    programWith(stored({ refreshToken: 'r-fresh' }));
    await expect(syncFromNative()).resolves.toBe(true);
    expect(readMirrorRecord()?.refreshToken).toBe('r-fresh');
    expect(refusedRefreshToken()).toBeNull();
  });
});

describe('a reply without a numeric lifetime', () => {
  const lifetimes: [string, unknown][] = [
    ['missing', undefined],
    ['null', null],
    ['a string', '3600'],
  ];

  it.each(lifetimes)('fails a refresh and stores nothing: %s', async (_name, expiresIn) => {
    storeMirrorRecord(mine({ expiresAt: Date.now() - 1000 }));
    installFetch(() => ({ status: 200, body: { ...refreshReply().body, expires_in: expiresIn } }));
    const bridge = programWith(stored({ refreshToken: 'r-mine', expiresAt: Date.now() - 500 }));
    await expect(refreshSession()).rejects.toThrow('会话续期暂时失败（HTTP 200），请稍后重试');
    expect(readMirrorRecord()?.refreshToken).toBe('r-mine');
    expect(bridge.sessionCalls().some((c) => c.cmd === 'write_session_credential')).toBe(false);
  });
});

describe('a back-end that answers late', () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it('keeps a refresh reply that arrives after 10.5 s, here and in the program', async () => {
    vi.useFakeTimers();
    storeMirrorRecord(mine({ expiresAt: Date.now() + 1000 }));
    installFetch(async () => {
      await new Promise((r) => setTimeout(r, 10_500));
      return refreshReply();
    });
    const bridge = programWith(stored({ refreshToken: 'r-mine', expiresAt: Date.now() + 1000 }));
    const run = refreshSession();
    run.catch(() => undefined);
    await vi.advanceTimersByTimeAsync(10_500);
    await expect(run).resolves.toMatchObject({ refreshToken: 'r-new' });
    expect(readMirrorRecord()?.refreshToken).toBe('r-new');
    expect(localStorage.getItem('refresh_token')).toBe('r-new');
    const write = bridge.sessionCalls().find((c) => c.cmd === 'write_session_credential');
    expect(write?.args).toMatchObject({ refreshToken: 'r-new', expectedSession: { refreshToken: 'r-mine', updatedAt: 42 } });
  });
});

describe('web storage that is full', () => {
  afterEach(() => {
    vi.restoreAllMocks();
  });

  it('keeps the renewed tokens in use once the program stored them', async () => {
    storeMirrorRecord(mine({ expiresAt: Date.now() + 1000 }));
    const requests = installFetch(() => refreshReply());
    const bridge = programWith(stored({ refreshToken: 'r-mine', expiresAt: Date.now() + 1000 }));
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
    });
    await expect(refreshSession()).resolves.toMatchObject({ refreshToken: 'r-new' });
    expect(bridge.sessionCalls().filter((c) => c.cmd === 'write_session_credential').map((c) => c.args.refreshToken)).toEqual(['r-new']);
    expect(readMirrorRecord()?.refreshToken).toBe('r-new');
    expect(localStorage.getItem('refresh_token')).toBeNull();

    // The next renewal sends the token that the back-end gave last.
    storeMirrorRecord({ ...readMirrorRecord()!, expiresAt: Date.now() + 1000 });
    await refreshSession();
    expect(requests.map((r) => r.body)).toEqual([
      { organizationId: 'o1', refreshToken: 'r-mine' },
      { organizationId: 'o1', refreshToken: 'r-new' },
    ]);
  });
});
