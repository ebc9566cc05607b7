// The console's own copy of the session, kept in web storage. Inside the desktop
// program it is reconciled with the stored session (see session-sync.ts); in a
// plain browser it is the only copy.
import { tokenSubject } from './jwt';
import { notifyMirrorListeners } from './mirror-changes';
import {
  PROFILE_KEYS,
  REFRESH_TOKEN_KEY,
  REFUSED_REFRESH_TOKEN_KEY,
  SELECTED_ORG_KEY,
  TOKENS_KEY,
  USER_KEY_KEY,
} from './mirror-keys';
import { forgetRefusal } from './refusal-memory';

export interface SessionRecord {
  accessToken: string;
  refreshToken: string;
  idToken?: string | null;
  expiresAt: number;
  orgId?: string | null;
  scopes?: string[];
  [extra: string]: unknown;
}

let generation = 0;

/** Bumped by every local store and clear, and at the start of every sign-in and sign-out. */
export function sessionGeneration(): number {
  return generation;
}

export function bumpSessionGeneration(): number {
  generation += 1;
  return generation;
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

/** The refresh token that outlives the page's record, for a renewal after a restart. */
export function rememberedRefreshToken(): string | null {
  return localStorage.getItem(REFRESH_TOKEN_KEY);
}

/** The organisation of the last session, for a renewal or a request without a record. */
export function rememberedOrgId(): string | null {
  return localStorage.getItem(SELECTED_ORG_KEY);
}

/** Forgets the refresh token kept for the next start: the back-end refused it. */
export function forgetRefreshToken(): void {
  localStorage.removeItem(REFRESH_TOKEN_KEY);
}

/** Forgets what a sign-out leaves nothing of: the organisation and the refresh token kept for the next start. */
export function forgetRememberedSession(): void {
  localStorage.removeItem(SELECTED_ORG_KEY);
  localStorage.removeItem(REFRESH_TOKEN_KEY);
}

/** Everything in web storage that a sign-in may overwrite: the refusal too, or the dead stored session would be taken back. */
export interface MirrorSnapshot {
  session: Map<string, string | null>;
  local: Map<string, string | null>;
  record: SessionRecord | null;
}

const SESSION_SNAPSHOT_KEYS = [TOKENS_KEY, REFUSED_REFRESH_TOKEN_KEY, ...PROFILE_KEYS];
const LOCAL_SNAPSHOT_KEYS = [REFRESH_TOKEN_KEY, USER_KEY_KEY, SELECTED_ORG_KEY, ...PROFILE_KEYS];

export function takeMirrorSnapshot(): MirrorSnapshot {
  return {
    session: new Map(SESSION_SNAPSHOT_KEYS.map((k) => [k, sessionStorage.getItem(k)])),
    local: new Map(LOCAL_SNAPSHOT_KEYS.map((k) => [k, localStorage.getItem(k)])),
    record: heldRecord,
  };
}

function restore(storage: Storage, values: Map<string, string | null>): void {
  for (const [key, value] of values) {
    if (value === null) storage.removeItem(key);
    else storage.setItem(key, value);
  }
}

/** Puts a snapshot back, without a native write, and tells the listeners. */
export function restoreMirrorSnapshot(snapshot: MirrorSnapshot): void {
  restore(sessionStorage, snapshot.session);
  restore(localStorage, snapshot.local);
  heldRecord = snapshot.record;
  generation += 1;
  notifyMirrorListeners();
}
