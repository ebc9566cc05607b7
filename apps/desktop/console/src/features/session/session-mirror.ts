// The console's own copy of the session, kept in web storage. Inside the desktop
// program it is reconciled with the stored session (see session-sync.ts); in a
// plain browser it is the only copy.
import { tokenSubject } from './jwt';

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

export function readMirrorRecord(): SessionRecord | null {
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

export function storeMirrorRecord(record: SessionRecord): void {
  sessionStorage.setItem(TOKENS_KEY, JSON.stringify(record));
  if (record.refreshToken) localStorage.setItem(REFRESH_TOKEN_KEY, record.refreshToken);
  localStorage.setItem(USER_KEY_KEY, identityOf(record));
  if (record.orgId) localStorage.setItem(SELECTED_ORG_KEY, record.orgId);
  generation += 1;
  notifyMirrorListeners();
}

/** Forgets the signed-in record and everything that names its user. */
export function clearMirror(): void {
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
