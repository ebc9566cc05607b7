// Signing out here and in the program.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFetch } from '@/testing/fakes';
import { mine, programWith, resetSessionState } from '@/testing/session-fixtures';
import { signOut } from './sign-out';
import { readMirrorRecord, storeMirrorRecord } from '@/lib/session/session-mirror';

beforeEach(resetSessionState);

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

describe('a back-end that answers late', () => {
  afterEach(() => {
    vi.useRealTimers();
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
