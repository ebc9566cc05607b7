import { BACKEND_CALL_LIMIT_MS, apiFetch, waitAtMost } from '@/lib/api-client';
import { nativeClear } from '@/lib/session/native-session';
import { bumpSessionGeneration, clearMirror, forgetRememberedSession, sessionGeneration } from '@/lib/session/session-mirror';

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
  forgetRememberedSession();
  const cleared = sessionGeneration();
  try {
    // The window's final load waits a bounded time for a silent back-end; the
    // request itself is kept alive past that load so it is never cut off half-way.
    await waitAtMost(BACKEND_CALL_LIMIT_MS, apiFetch('/auth/logout', { method: 'POST', keepalive: true }));
  } catch {
    // The local sign-out stands whatever the back-end says.
  }
  if (sessionGeneration() === cleared) window.location.assign(landing);
}
