import { BACKEND_CALL_LIMIT_MS, apiFetch, withTimeLimit } from '@/lib/api-client';
import { nativeClear } from './native-session';
import { REFRESH_TOKEN_KEY, SELECTED_ORG_KEY, bumpSessionGeneration, clearMirror, sessionGeneration } from './session-mirror';

/**
 * Signs out here and in the program's store. Rejects, leaving the mirror as
 * it was, when the program could not log out; then resolves after the window
 * was sent to `landing`.
 */
export async function signOut(landing: '/' | '/login'): Promise<void> {
  const started = bumpSessionGeneration();
  await nativeClear();
  if (sessionGeneration() !== started) return;
  clearMirror();
  localStorage.removeItem(SELECTED_ORG_KEY);
  localStorage.removeItem(REFRESH_TOKEN_KEY);
  const cleared = sessionGeneration();
  try {
    // bounded: the window's final load must not hang on a silent back-end
    await withTimeLimit(BACKEND_CALL_LIMIT_MS, (signal) => apiFetch('/auth/logout', { method: 'POST', signal }));
  } catch {
    // The local sign-out stands whatever the back-end says.
  }
  if (sessionGeneration() === cleared) window.location.assign(landing);
}
