import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installBridge, makeToken, removeBridge } from '@/testing/fakes';
import { isMissingCommand, nativeClear, nativeWrite, queueSettled, writeArguments } from './native-session';
import type { SessionRecord } from './session-mirror';

const record: SessionRecord = {
  accessToken: makeToken({ sub: 'alice' }),
  refreshToken: 'r1',
  expiresAt: 1_900_000_000_000,
  orgId: 'org-7',
  extraKey: 'kept',
};

beforeEach(() => {
  removeBridge();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('missing-command test', () => {
  it.each([
    ['Command write_session_credential not found', true],
    ['unknown command read_session_credential', true],
    ['COMMAND X NOT FOUND', true],
    ['not found: command', true],
    ['session lock busy', false],
    ['session io: No such file or directory (os error 2)', false],
    ['file not found', false],
  ])('%s → %s', (text, expected) => {
    expect(isMissingCommand(text)).toBe(expected);
  });
});

describe('write arguments', () => {
  it('fills identity, writer and nulls, and keeps extra keys', () => {
    const args = writeArguments(record, { accessToken: null, refreshToken: null, userKey: null, updatedAt: null });
    expect(args).toMatchObject({
      accessToken: record.accessToken,
      refreshToken: 'r1',
      idToken: null,
      orgId: 'org-7',
      userKey: 'alice:org-7',
      scopes: [],
      updatedBy: 'localhost',
      extraKey: 'kept',
      expectedSession: { accessToken: null, refreshToken: null, userKey: null, updatedAt: null },
    });
    expect(writeArguments({ ...record, orgId: undefined, accessToken: 'not-a-jwt' })).toMatchObject({
      orgId: null,
      userKey: ':',
    });
    expect('expectedSession' in writeArguments(record)).toBe(false);
  });
});

describe('native write with retry', () => {
  const busy = 'session lock busy';
  it.each([
    { name: 'answered at once', rejections: [], ok: true, calls: 1, times: [0] },
    { name: 'busy twice, then answered', rejections: [busy, busy], ok: true, calls: 3, times: [0, 100, 300] },
    { name: 'busy three times', rejections: [busy, busy, busy], ok: false, calls: 3, times: [0, 100, 300] },
    { name: 'missing command counts as done', rejections: ['Command write_session_credential not found'], ok: true, calls: 1, times: [0] },
    { name: 'busy, then missing command', rejections: [busy, 'unknown command'], ok: true, calls: 2, times: [0, 100] },
    { name: 'other rejection fails at once', rejections: ['session changed'], ok: false, calls: 1, times: [0] },
  ])('$name', async ({ rejections, ok, calls, times }) => {
    vi.useFakeTimers({ now: 0 });
    const at: number[] = [];
    let n = 0;
    const bridge = installBridge(() => {
      at.push(Date.now());
      const r = rejections[n++];
      if (r) throw r;
      return null;
    });
    const result = nativeWrite(record).then(
      () => 'ok',
      (e: Error) => e.message,
    );
    await vi.runAllTimersAsync();
    expect(await result).toBe(ok ? 'ok' : rejections[rejections.length - 1]);
    expect(bridge.sessionCalls()).toHaveLength(calls);
    expect(at).toEqual(times);
  });

  it('runs calls one after another; a failure does not block the next', async () => {
    const log: string[] = [];
    const pending: (() => void)[] = [];
    installBridge((cmd) => {
      log.push(`start ${cmd}`);
      return new Promise((resolve, reject) => {
        pending.push(() => {
          log.push(`end ${cmd}`);
          if (cmd === 'write_session_credential') reject('session io: disk full');
          else resolve(null);
        });
      });
    });
    const write = nativeWrite(record).catch((e: Error) => e.message);
    const clear = nativeClear();
    await vi.waitFor(() => expect(pending).toHaveLength(1));
    expect(log).toEqual(['start write_session_credential']);
    pending[0]();
    await vi.waitFor(() => expect(pending).toHaveLength(2));
    pending[1]();
    await clear;
    await queueSettled();
    expect(await write).toBe('session io: disk full');
    expect(log).toEqual([
      'start write_session_credential',
      'end write_session_credential',
      'start clear_session_credential',
      'end clear_session_credential',
    ]);
  });

  it('calls nothing outside the program', async () => {
    await expect(nativeWrite(record)).resolves.toBeUndefined();
    await expect(nativeClear()).resolves.toBeUndefined();
  });
});
