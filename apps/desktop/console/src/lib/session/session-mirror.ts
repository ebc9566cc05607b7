// The console's own copy of the session, kept in web storage. Inside the desktop
// program it is reconciled with the stored session (see session-sync.ts); in a
// plain browser it is the only copy.
import { decodeTokenPayload, tokenSubject } from './jwt';

export interface SessionRecord {
  accessToken: string;
  refreshToken: string;
  idToken?: string | null;
  expiresAt: number;
  orgId?: string | null;
  scopes?: string[];
  [extra: string]: unknown;
}

export const TOKENS_KEY = 'dovrin_tokens';
export const DISPLAY_NAME_KEY = 'dovrin_display_name';
export const AVATAR_URL_KEY = 'dovrin_avatar_url';
export const AUTH_SOURCE_KEY = 'dovrin_auth_source';
export const REFRESH_TOKEN_KEY = 'refresh_token';
export const USER_KEY_KEY = 'session_user_key';
export const SELECTED_ORG_KEY = 'selected_org_id';
/** A refresh token the back-end refused and the stored copy of it; in session storage so that a reload does not take the dead session back either. */
export const REFUSED_REFRESH_TOKEN_KEY = 'dovrin_refused_refresh_token';
/** What a user signed out by a refused refresh token is told. */
export const SESSION_EXPIRED = '会话已过期，请重新登录';

/** Keys kept in both storages that belong to the signed-in user. */
export const PROFILE_KEYS = [DISPLAY_NAME_KEY, AVATAR_URL_KEY, AUTH_SOURCE_KEY] as const;

let generation = 0;
const listeners = new Set<() => void>();

/** Bumped by every local store and clear, and at the start of every sign-in and sign-out. */
export function sessionGeneration(): number {
  return generation;
}

export function bumpSessionGeneration(): number {
  generation += 1;
  return generation;
}

export function onMirrorChange(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function notifyMirrorListeners(): void {
  for (const listener of [...listeners]) listener();
}

/** `subject:orgId` of a record: the identity this console writes as "userKey". */
export function identityOf(record: { accessToken?: string | null; orgId?: string | null }): string {
  return `${tokenSubject(record.accessToken)}:${record.orgId ?? ''}`;
}

// The record, when web storage refused to hold it (a full quota): kept for
// this page only, so that the tokens in use are the newest ones. A reload
// then starts without a record and takes the stored session over.
let heldRecord: SessionRecord | null = null;

export function readMirrorRecord(): SessionRecord | null {
  if (heldRecord) return heldRecord;
  const raw = sessionStorage.getItem(TOKENS_KEY);
  if (!raw) return null;
  try {
    const parsed: unknown = JSON.parse(raw);
    if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return null;
    return parsed as SessionRecord;
  } catch {
    return null;
  }
}

/** The mirror record's identity, or the remembered one when the mirror is empty. */
export function consoleIdentity(): string | null {
  const record = readMirrorRecord();
  if (record) return identityOf(record);
  return localStorage.getItem(USER_KEY_KEY);
}

export function isSignedIn(now = Date.now()): boolean {
  const record = readMirrorRecord();
  return !!record && typeof record.expiresAt === 'number' && record.expiresAt > now;
}

/** Sets `key`, or removes the value it held when storage refuses the new one; false then. */
function setOrRemove(storage: Storage, key: string, value: string): boolean {
  try {
    storage.setItem(key, value);
    return true;
  } catch {
    storage.removeItem(key);
    return false;
  }
}

/**
 * Makes `record` the mirror's. Never fails: storage that refuses a value
 * loses the value it held instead (an old token kept would be a token the
 * back-end has rotated away), and the record itself is then held in memory.
 */
export function storeMirrorRecord(record: SessionRecord): void {
  // Every store is a sign-in, a renewal or a stored session taken over: none of them is the refused copy.
  forgetRefusal();
  heldRecord = setOrRemove(sessionStorage, TOKENS_KEY, JSON.stringify(record)) ? null : record;
  if (record.refreshToken) setOrRemove(localStorage, REFRESH_TOKEN_KEY, record.refreshToken);
  setOrRemove(localStorage, USER_KEY_KEY, identityOf(record));
  if (record.orgId) setOrRemove(localStorage, SELECTED_ORG_KEY, record.orgId);
  generation += 1;
  notifyMirrorListeners();
}

const CLEARED_SESSION_KEYS = [TOKENS_KEY, ...PROFILE_KEYS];
const CLEARED_LOCAL_KEYS = [USER_KEY_KEY, ...PROFILE_KEYS];

/**
 * Forgets the signed-in record and everything that names its user. Clearing
 * a mirror that holds none of it is no change: the generation stays, so work
 * in flight (a sign-in, a sign-out) is not abandoned for nothing.
 */
export function clearMirror(): void {
  const holdsSomething =
    heldRecord !== null ||
    CLEARED_SESSION_KEYS.some((key) => sessionStorage.getItem(key) !== null) ||
    CLEARED_LOCAL_KEYS.some((key) => localStorage.getItem(key) !== null);
  if (!holdsSomething) return;
  heldRecord = null;
  sessionStorage.removeItem(TOKENS_KEY);
  localStorage.removeItem(USER_KEY_KEY);
  for (const key of PROFILE_KEYS) {
    sessionStorage.removeItem(key);
    localStorage.removeItem(key);
  }
  generation += 1;
  notifyMirrorListeners();
}

/** The scopes of the signed-in user: the record's, else the access token's claim. */
export function mirrorScopes(record: SessionRecord | null, decode: (t: string) => Record<string, unknown> | null): string[] {
  if (!record) return [];
  if (Array.isArray(record.scopes) && record.scopes.length > 0) return record.scopes.filter((s): s is string => typeof s === 'string');
  const payload = decode(record.accessToken);
  if (Array.isArray(payload?.scopes)) return payload.scopes.filter((s): s is string => typeof s === 'string');
  if (typeof payload?.scope === 'string') return payload.scope.split(' ').filter(Boolean);
  return [];
}

export function displayName(): string {
  return sessionStorage.getItem(DISPLAY_NAME_KEY) ?? localStorage.getItem(DISPLAY_NAME_KEY) ?? '';
}

const NAME_CLAIMS = ['name', 'preferred_username', 'username'] as const;

/**
 * The name to show for the signed-in user: the one this console's sign-in
 * remembered, else (for a session taken over from another program) the
 * access token's name claims, else its subject.
 */
export function userName(record: SessionRecord | null): string {
  const remembered = displayName();
  if (remembered || !record) return remembered;
  const payload = decodeTokenPayload(record.accessToken);
  for (const claim of NAME_CLAIMS) {
    const value = payload?.[claim];
    if (typeof value === 'string' && value.trim()) return value.trim();
  }
  return tokenSubject(record.accessToken);
}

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
