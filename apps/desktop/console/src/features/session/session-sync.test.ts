// Bringing the mirror in step with the stored session.
import { beforeEach, describe, expect, it } from 'vitest';
import { installFetch } from '@/testing/fakes';
import { HOUR, alice, bob, mine, stored, LOGOUT_VIEW, programWith, refreshReply, resetSessionState } from '@/testing/session-fixtures';
import { syncFromNative } from './session-sync';
import { DISPLAY_NAME_KEY } from '@/lib/session/mirror-keys';
import { consoleIdentity, readMirrorRecord, sessionGeneration, storeMirrorRecord } from '@/lib/session/session-mirror';

beforeEach(resetSessionState);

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
