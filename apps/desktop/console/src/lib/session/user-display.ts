// How the console shows the signed-in user: the name this console's sign-in
// remembered, the avatar the user picked, else what the access token says.
import { decodeTokenPayload, tokenSubject } from './jwt';
import { AVATAR_URL_KEY, DISPLAY_NAME_KEY } from './mirror-keys';
import type { SessionRecord } from './session-mirror';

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

/** Remembers the name a sign-in gave, for this window and the next start. */
export function storeDisplayName(name: string): void {
  sessionStorage.setItem(DISPLAY_NAME_KEY, name);
  localStorage.setItem(DISPLAY_NAME_KEY, name);
}

export function avatarUrl(): string | null {
  return localStorage.getItem(AVATAR_URL_KEY);
}

export function storeAvatarUrl(url: string): void {
  localStorage.setItem(AVATAR_URL_KEY, url);
  sessionStorage.setItem(AVATAR_URL_KEY, url);
}
