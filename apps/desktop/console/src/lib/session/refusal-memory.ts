// The memory of a refresh token that the back-end refused, so that the dead
// session is neither taken back from the store nor offered again.
import { notifyMirrorListeners } from './mirror-changes';
import { REFUSED_REFRESH_TOKEN_KEY } from './mirror-keys';

/** What a user signed out by a refused refresh token is told. */
export const SESSION_EXPIRED = '会话已过期，请重新登录';

/**
 * A refresh token the back-end refused, named with the stored session as it
 * was then: that copy is dead, but any other write of the store (another
 * program renewing the access token with the same refresh token, say) is not.
 * Access token and "updatedAt" are null when the store did not hold the token.
 */
export interface RefusedSession {
  refreshToken: string;
  accessToken: string | null;
  updatedAt: number | null;
}

/** What a read of the stored session gave, as far as a refusal cares. */
export interface StoredSessionSeen {
  loggedOut?: boolean;
  accessToken?: string | null;
  refreshToken?: string | null;
  updatedAt?: number | null;
}

export function refusedSession(): RefusedSession | null {
  const raw = sessionStorage.getItem(REFUSED_REFRESH_TOKEN_KEY);
  if (!raw) return null;
  try {
    const parsed = JSON.parse(raw) as Partial<RefusedSession> | null;
    if (!parsed || typeof parsed.refreshToken !== 'string' || !parsed.refreshToken) return null;
    return {
      refreshToken: parsed.refreshToken,
      accessToken: typeof parsed.accessToken === 'string' ? parsed.accessToken : null,
      updatedAt: typeof parsed.updatedAt === 'number' ? parsed.updatedAt : null,
    };
  } catch {
    return null;
  }
}

/** The refresh token the back-end last refused, if it is still remembered. */
export function refusedRefreshToken(): string | null {
  return refusedSession()?.refreshToken ?? null;
}

const holdsSession = (view: StoredSessionSeen | null | undefined): view is StoredSessionSeen =>
  !!view && view.loggedOut !== true && !!view.refreshToken;

/**
 * Remembers a refresh token the back-end refused, naming the stored session
 * read right after the refusal when it holds that token. Best effort: storage
 * that refuses the entry costs the memory of it, never the sign-out by expiry
 * that follows.
 */
export function rememberRefusedRefreshToken(token: string, stored: StoredSessionSeen | null = null): void {
  if (!token) return;
  const named = holdsSession(stored) && stored.refreshToken === token;
  const refusal: RefusedSession = {
    refreshToken: token,
    accessToken: named ? (stored.accessToken ?? null) : null,
    updatedAt: named ? (stored.updatedAt ?? null) : null,
  };
  try {
    sessionStorage.setItem(REFUSED_REFRESH_TOKEN_KEY, JSON.stringify(refusal));
  } catch {
    return;
  }
  notifyMirrorListeners();
}

/** Whether a stored session is the very copy whose refresh token the back-end refused. */
export function isRefusedSession(view: StoredSessionSeen | null | undefined): boolean {
  const refusal = refusedSession();
  if (!refusal || !holdsSession(view)) return false;
  return (
    view.refreshToken === refusal.refreshToken &&
    (view.accessToken ?? null) === refusal.accessToken &&
    (view.updatedAt ?? null) === refusal.updatedAt
  );
}

/** Forgets the refusal: a sign-in or renewal succeeded, or the store moved on. */
export function forgetRefusal(): void {
  if (sessionStorage.getItem(REFUSED_REFRESH_TOKEN_KEY) === null) return;
  sessionStorage.removeItem(REFUSED_REFRESH_TOKEN_KEY);
  notifyMirrorListeners();
}

/**
 * Called with every reading of the stored session: once the store holds
 * anything but the refused copy (another session, none after holding it, a
 * logout) the refusal no longer matters.
 */
export function noteStoredSession(view: StoredSessionSeen | null | undefined): void {
  const refusal = refusedSession();
  if (!refusal || isRefusedSession(view)) return;
  // The store did not hold the refused token when it was refused: an empty store is no news.
  if (!holdsSession(view) && refusal.accessToken === null && refusal.updatedAt === null) return;
  forgetRefusal();
}
