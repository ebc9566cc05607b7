// The web-storage keys of the session mirror. Only the mirror's own modules
// (session-mirror, user-display, refusal-memory) use them; every other part of
// the console goes through those modules.

/** Session storage: the signed-in record. */
export const TOKENS_KEY = 'dovrin_tokens';
/** Both storages: the user's display name, avatar and how they signed in. */
export const DISPLAY_NAME_KEY = 'dovrin_display_name';
export const AVATAR_URL_KEY = 'dovrin_avatar_url';
export const AUTH_SOURCE_KEY = 'dovrin_auth_source';
/** Local storage: what survives a restart of the program. */
export const REFRESH_TOKEN_KEY = 'refresh_token';
export const USER_KEY_KEY = 'session_user_key';
export const SELECTED_ORG_KEY = 'selected_org_id';
/** A refresh token the back-end refused and the stored copy of it; in session storage so that a reload does not take the dead session back either. */
export const REFUSED_REFRESH_TOKEN_KEY = 'dovrin_refused_refresh_token';

/** Keys kept in both storages that belong to the signed-in user. */
export const PROFILE_KEYS = [DISPLAY_NAME_KEY, AVATAR_URL_KEY, AUTH_SOURCE_KEY] as const;
