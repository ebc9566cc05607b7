// The sessions, stores and replies that the session contract's tests start from.
import { installBridge, installFetch, makeToken, removeBridge, type NativeHandler } from '@/testing/fakes';
import type { SessionView } from '@/lib/session/native-session';
import { clearMirror, type SessionRecord } from '@/lib/session/session-mirror';

export const HOUR = 3_600_000;
export const alice = makeToken({ sub: 'alice' });
export const alice2 = makeToken({ sub: 'alice', n: 2 });
export const bob = makeToken({ sub: 'bob' });

export function mine(extra: Partial<SessionRecord> = {}): SessionRecord {
  return { accessToken: alice, refreshToken: 'r-mine', idToken: 'id-1', expiresAt: Date.now() + HOUR, orgId: 'o1', scopes: ['a'], ...extra };
}

export function stored(extra: Partial<SessionView> = {}): SessionView {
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

export const LOGOUT_VIEW: SessionView = {
  loggedOut: true, accessToken: '', refreshToken: '', idToken: null, expiresAt: 0, orgId: null, userKey: '', scopes: [], updatedBy: 'logout', updatedAt: 0,
};

/** A bridge whose read answers `view` (or rejects with a string) and whose writes and clears answer null. */
export function programWith(view: SessionView | null | string, others: NativeHandler = () => null) {
  return installBridge((cmd, args) => {
    if (cmd === 'read_session_credential') {
      if (typeof view === 'string') throw view;
      return view;
    }
    return others(cmd, args);
  });
}

export const refreshReply = (token = makeToken({ sub: 'alice', fresh: true })) => ({
  status: 200,
  body: { access_token: token, refresh_token: 'r-new', expires_in: 3600, org_id: 'o1' },
});

/** Each test starts outside the program, with empty web storage and a back-end that fails. */
export function resetSessionState() {
  removeBridge();
  sessionStorage.clear();
  localStorage.clear();
  clearMirror(); // a record held in memory, when storage refused it
  installFetch(() => ({ status: 500 }));
}
