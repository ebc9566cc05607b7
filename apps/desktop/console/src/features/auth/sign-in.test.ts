// Signing in and storing the session for the other local programs.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFetch } from '@/testing/fakes';
import { alice, bob, mine, programWith, resetSessionState } from '@/testing/session-fixtures';
import { SIGN_IN_RETRY, SIGN_IN_TIMED_OUT, SignInError, signIn, signInFailureText } from './sign-in';
import { BACKEND_CALL_LIMIT_MS } from '@/lib/api-client';
import { NativeCallError } from '@/lib/native-bridge';
import { DISPLAY_NAME_KEY } from '@/lib/session/mirror-keys';
import { readMirrorRecord, storeMirrorRecord } from '@/lib/session/session-mirror';

beforeEach(resetSessionState);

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

describe('a back-end that does not answer', () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it('gives up after the limit with a text of its own, and applies no reply that comes later', async () => {
    vi.useFakeTimers();
    const loginReply = {
      status: 200,
      body: { access_token: alice, refresh_token: 'r1', expires_in: 3600, org_id: 'o1', scopes: ['launcher:pontal:read'] },
    };
    let answer: (reply: typeof loginReply) => void = () => undefined;
    installFetch(() => new Promise((resolve) => (answer = resolve)));
    const bridge = programWith(null);
    const run = signIn({ company: 'acme', username: 'alice', password: 'pw' });
    run.catch(() => undefined);
    await vi.advanceTimersByTimeAsync(BACKEND_CALL_LIMIT_MS - 1);
    expect(await Promise.race([run.then(() => 'settled', () => 'settled'), Promise.resolve('waiting')])).toBe('waiting');
    await vi.advanceTimersByTimeAsync(1);
    const failure = await run.catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(SignInError);
    expect(signInFailureText(failure)).toBe(SIGN_IN_TIMED_OUT);

    answer(loginReply);
    await vi.advanceTimersByTimeAsync(0);
    expect(readMirrorRecord()).toBeNull();
    expect(bridge.sessionCalls()).toHaveLength(0);
  });
});
