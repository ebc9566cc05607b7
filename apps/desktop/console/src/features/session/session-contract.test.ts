import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installBridge, installFetch, makeToken, removeBridge, type NativeHandler } from '@/testing/fakes';
import { SIGN_IN_RETRY, SignInError, signIn, signInFailureText } from '@/features/auth/sign-in';
import { NativeCallError } from '@/lib/native-bridge';
import type { SessionView } from './native-session';
import { adoptStoredSession, guardSnapshot, refreshSession } from './token-refresh';
import { syncFromNative } from './session-sync';
import { signOut } from './sign-out';
import {
  DISPLAY_NAME_KEY,
  REFUSED_REFRESH_TOKEN_KEY,
  clearMirror,
  consoleIdentity,
  readMirrorRecord,
  refusedRefreshToken,
  sessionGeneration,
  storeMirrorRecord,
  userName,
  type SessionRecord,
} from './session-mirror';

const HOUR = 3_600_000;
const alice = makeToken({ sub: 'alice' });
const alice2 = makeToken({ sub: 'alice', n: 2 });
const bob = makeToken({ sub: 'bob' });

function mine(extra: Partial<SessionRecord> = {}): SessionRecord {
  return { accessToken: alice, refreshToken: 'r-mine', idToken: 'id-1', expiresAt: Date.now() + HOUR, orgId: 'o1', scopes: ['a'], ...extra };
}

function stored(extra: Partial<SessionView> = {}): SessionView {
  return {
    loggedOut: false,
    accessToken: alice2,
    refreshToken: 'r-stored',
    idToken: null,
    expiresAt: Date.now() + 2 * HOUR,
    orgId: 'o1',
    userKey: 'alice:o1',
    scopes: ['a'],
    updatedBy: 'cli',
    updatedAt: 42,
    ...extra,
  };
}

const LOGOUT_VIEW: SessionView = {
  loggedOut: true, accessToken: '', refreshToken: '', idToken: null, expiresAt: 0, orgId: null, userKey: '', scopes: [], updatedBy: 'logout', updatedAt: 0,
};

/** A bridge whose read answers `view` (or rejects with a string) and whose writes and clears answer null. */
function programWith(view: SessionView | null | string, others: NativeHandler = () => null) {
  return installBridge((cmd, args) => {
    if (cmd === 'read_session_credential') {
      if (typeof view === 'string') throw view;
      return view;
    }
    return others(cmd, args);
  });
}

const refreshReply = (token = makeToken({ sub: 'alice', fresh: true })) => ({
  status: 200,
  body: { access_token: token, refresh_token: 'r-new', expires_in: 3600, org_id: 'o1' },
});

beforeEach(() => {
  removeBridge();
  sessionStorage.clear();
  localStorage.clear();
  installFetch(() => ({ status: 500 }));
});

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

describe('sync from the program', () => {
  it('clears the mirror on the logout view', async () => {
    storeMirrorRecord(mine());
    programWith(LOGOUT_VIEW);
    await expect(syncFromNative()).resolves.toBe(false);
    expect(readMirrorRecord()).toBeNull();
  });

  it('writes the signed-in session back with the all-null guard when nothing is stored', async () => {
    storeMirrorRecord(mine());
    const bridge = programWith(null);
    await expect(syncFromNative()).resolves.toBe(true);
    const write = bridge.sessionCalls().find((c) => c.cmd === 'write_session_credential');
    expect(write?.args).toMatchObject({
      refreshToken: 'r-mine',
      userKey: 'alice:o1',
      expectedSession: { accessToken: null, refreshToken: null, userKey: null, updatedAt: null },
    });
  });

  it('takes over another identity, clearing what named the previous user', async () => {
    storeMirrorRecord(mine());
    sessionStorage.setItem(DISPLAY_NAME_KEY, 'acme · alice');
    const bridge = programWith(stored({ accessToken: bob, userKey: 'bob:o1' }));
    await expect(syncFromNative()).resolves.toBe(true);
    expect(readMirrorRecord()).toMatchObject({ accessToken: bob, idToken: '' });
    expect(consoleIdentity()).toBe('bob:o1');
    expect(sessionStorage.getItem(DISPLAY_NAME_KEY)).toBeNull();
    expect(bridge.sessionCalls().map((c) => c.cmd)).toEqual(['read_session_credential']);
  });

  it('changes nothing when the stored session equals the mirror', async () => {
    const record = mine({ idToken: '' });
    storeMirrorRecord(record);
    programWith(stored({ ...record, idToken: null, userKey: 'alice:o1' }));
    const before = sessionGeneration();
    await expect(syncFromNative()).resolves.toBe(true);
    expect(sessionGeneration()).toBe(before);
  });

  it('never takes a stored session without an organisation', async () => {
    storeMirrorRecord(mine());
    programWith(stored({ accessToken: bob, orgId: null }));
    await syncFromNative();
    expect(readMirrorRecord()?.accessToken).toBe(alice);
  });

  it.each([
    ['a failing read, signed in', 'disk on fire', true, true],
    ['missing commands, signed in', 'Command read_session_credential not found', true, true],
    ['missing commands, no refresh token', 'Command read_session_credential not found', false, false],
  ])('goes on with web storage after %s', async (_name, rejection, signedIn, result) => {
    if (signedIn) storeMirrorRecord(mine());
    programWith(rejection);
    await expect(syncFromNative()).resolves.toBe(result);
  });

  it('refreshes an expired stored session with its refresh token', async () => {
    const requests = installFetch(() => refreshReply());
    programWith(stored({ expiresAt: Date.now() - HOUR, refreshToken: 'r-stale' }));
    await expect(syncFromNative()).resolves.toBe(true);
    expect(requests[0].body).toEqual({ organizationId: 'o1', refreshToken: 'r-stale' });
    expect(readMirrorRecord()?.refreshToken).toBe('r-new');
  });

  it('each event of the watcher syncs', async () => {
    storeMirrorRecord(mine());
    const bridge = programWith(LOGOUT_VIEW);
    const { subscribeSessionEvents } = await import('./session-sync');
    const off = await subscribeSessionEvents();
    expect(bridge.listeners.map((l) => l.event)).toEqual(['dovrin-identity-changed', 'dovrin-session-changed']);
    bridge.emit('dovrin-session-changed');
    await new Promise((r) => setTimeout(r, 0));
    expect(readMirrorRecord()).toBeNull();
    off();
    expect(bridge.listeners).toHaveLength(0);
  });
});

describe('sign-in', () => {
  const loginReply = {
    status: 200,
    body: { access_token: alice, refresh_token: 'r1', id_token: 'id', expires_in: 3600, org_id: 'o1', scopes: ['launcher:pontal:read'] },
  };
  const credentials = { company: 'acme', username: 'alice', password: 'pw' };

  it('stores the session here and in the program without a guard', async () => {
    const requests = installFetch(() => loginReply);
    const bridge = programWith(null);
    await signIn(credentials);
    expect(requests[0]).toMatchObject({ key: 'POST /auth/headless-login', body: { company: 'acme', username: 'alice', password: 'pw', product: 'pontal' } });
    const write = bridge.sessionCalls()[0];
    expect(write.cmd).toBe('write_session_credential');
    expect(write.args).toMatchObject({ userKey: 'alice:o1', updatedBy: 'localhost', idToken: 'id', orgId: 'o1' });
    expect('expectedSession' in write.args).toBe(false);
    expect(sessionStorage.getItem(DISPLAY_NAME_KEY)).toBe('acme · alice');
  });

  it.each([
    ['a failing status with a message', { status: 401, body: { message: '密码错误' } }, '密码错误'],
    ['a failing status without one', { status: 500, body: 'x' }, '登录失败，请检查公司名称、用户名和密码'],
    ['no product scope', { status: 200, body: { ...loginReply.body, scopes: ['other'] } }, '当前账号未获授权使用此应用，请联系管理员单独授权。'],
  ])('fails on %s', async (_name, reply, text) => {
    installFetch(() => reply);
    await expect(signIn(credentials)).rejects.toThrow(text);
    expect(readMirrorRecord()).toBeNull();
  });

  it('fails with "session changed" when the session changed while waiting for the reply', async () => {
    installFetch(() => {
      storeMirrorRecord(mine());
      return loginReply;
    });
    await expect(signIn(credentials)).rejects.toThrow('session changed');
    expect(readMirrorRecord()?.accessToken).toBe(alice);
  });

  it('puts the previous state back when the program cannot store the session', async () => {
    storeMirrorRecord(mine());
    localStorage.setItem(DISPLAY_NAME_KEY, 'old name');
    installFetch(() => ({ ...loginReply, body: { ...loginReply.body, access_token: bob } }));
    programWith(null, () => {
      throw 'session io: Permission denied (os error 13)';
    });
    await expect(signIn(credentials)).rejects.toThrow('Permission denied');
    expect(readMirrorRecord()?.accessToken).toBe(alice);
    expect(localStorage.getItem('refresh_token')).toBe('r-mine');
    expect(localStorage.getItem('session_user_key')).toBe('alice:o1');
    expect(localStorage.getItem(DISPLAY_NAME_KEY)).toBe('old name');
    expect(sessionStorage.getItem(DISPLAY_NAME_KEY)).toBeNull();
  });

  it('leaves nothing behind when a first sign-in cannot be stored', async () => {
    installFetch(() => loginReply);
    programWith(null, () => {
      throw 'session lock busy';
    });
    await expect(signIn(credentials)).rejects.toThrow('session lock busy');
    expect(readMirrorRecord()).toBeNull();
    expect(localStorage.getItem('refresh_token')).toBeNull();
  });
});

describe('sign-out', () => {
  it('keeps the session when the program cannot log out', async () => {
    storeMirrorRecord(mine());
    const requests = installFetch(() => ({ status: 200 }));
    programWith(null, () => {
      throw 'session io: Read-only file system (os error 30)';
    });
    await expect(signOut('/')).rejects.toThrow('session io: Read-only file system (os error 30)');
    expect(readMirrorRecord()?.refreshToken).toBe('r-mine');
    expect(requests).toHaveLength(0);
  });

  it('clears everything and tells the back-end', async () => {
    storeMirrorRecord(mine());
    const requests = installFetch(() => ({ status: 200 }));
    const bridge = programWith(null);
    await signOut('/login');
    expect(bridge.sessionCalls().map((c) => c.cmd)).toEqual(['clear_session_credential']);
    expect(readMirrorRecord()).toBeNull();
    expect(localStorage.getItem('refresh_token')).toBeNull();
    expect(localStorage.getItem('selected_org_id')).toBeNull();
    expect(requests.map((r) => r.key)).toEqual(['POST /auth/logout']);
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

describe('clearing an empty mirror', () => {
  it('is no change: the generation stays', () => {
    storeMirrorRecord(mine());
    clearMirror();
    const after = sessionGeneration();
    clearMirror();
    expect(sessionGeneration()).toBe(after);
  });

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

describe('what the sign-in form shows for a failure', () => {
  it.each([
    ['a sign-in failure of its own', new SignInError('登录失败，请检查公司名称、用户名和密码'), '登录失败，请检查公司名称、用户名和密码'],
    ['a session change meanwhile', new Error('session changed'), SIGN_IN_RETRY],
    ['a rejection of the program', new NativeCallError('session lock busy'), SIGN_IN_RETRY],
    ['a bare string', 'boom', SIGN_IN_RETRY],
  ])('%s', (_name, failure, text) => {
    expect(signInFailureText(failure)).toBe(text);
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

  it.each(lifetimes)('fails a sign-in with the try-again text and stores nothing: %s', async (_name, expiresIn) => {
    installFetch(() => ({
      status: 200,
      body: { access_token: alice, refresh_token: 'r1', expires_in: expiresIn, org_id: 'o1', scopes: ['launcher:pontal:read'] },
    }));
    const bridge = programWith(null);
    const failure = await signIn({ company: 'acme', username: 'alice', password: 'pw' }).catch((e: unknown) => e);
    expect(signInFailureText(failure)).toBe(SIGN_IN_RETRY);
    expect(readMirrorRecord()).toBeNull();
    expect(localStorage.getItem('refresh_token')).toBeNull();
    expect(bridge.sessionCalls()).toHaveLength(0);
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

  it('leaves after 10 s of a silent logout without cutting the request off', async () => {
    vi.useFakeTimers();
    storeMirrorRecord(mine());
    let init: RequestInit | undefined;
    vi.stubGlobal(
      'fetch',
      vi.fn((_url: string, given: RequestInit) => {
        init = given;
        return new Promise<Response>(() => undefined);
      }),
    );
    let settled = false;
    const run = signOut('/login').finally(() => (settled = true));
    await vi.advanceTimersByTimeAsync(9_999);
    expect(init?.method).toBe('POST');
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await run;
    expect(init?.signal?.aborted ?? false).toBe(false);
    // the window loads anew next, which would cancel a request not kept alive
    expect(init?.keepalive).toBe(true);
    expect(readMirrorRecord()).toBeNull();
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
