// Bringing the mirror in step with the program's stored session, the one truth
// shared with the user's other local programs.
import { inDesktopProgram, listenNative, type Unlisten } from '@/lib/native-bridge';
import { EMPTY_STORE_GUARD, nativeReadAfterQueue, nativeWrite, type SessionView } from '@/lib/session/native-session';
import { onStoredSessionReplaced, refreshSession } from './token-refresh';
import {
  clearMirror,
  consoleIdentity,
  identityOf,
  isSignedIn,
  readMirrorRecord,
  rememberedRefreshToken,
  sessionGeneration,
  storeMirrorRecord,
  type SessionRecord,
} from '@/lib/session/session-mirror';
import { isRefusedSession, noteStoredSession } from '@/lib/session/refusal-memory';

export const SESSION_EVENTS = ['dovrin-identity-changed', 'dovrin-session-changed'] as const;

function isCompleteSession(view: SessionView): boolean {
  return !!view.accessToken && !!view.refreshToken && !!view.orgId && Number.isFinite(view.expiresAt);
}

const scopesText = (scopes: unknown) => JSON.stringify(Array.isArray(scopes) ? scopes : []);

function mirrorDiffers(mirror: SessionRecord | null, view: SessionView): boolean {
  if (!mirror) return true;
  return (
    mirror.accessToken !== view.accessToken ||
    mirror.refreshToken !== view.refreshToken ||
    mirror.orgId !== view.orgId ||
    mirror.expiresAt !== view.expiresAt ||
    (mirror.idToken ?? '') !== (view.idToken ?? '') ||
    scopesText(mirror.scopes) !== scopesText(view.scopes)
  );
}

/** Reconciles the mirror with the stored session; resolves with whether the user is signed in. */
export async function syncFromNative(): Promise<boolean> {
  const generation = sessionGeneration();
  if (inDesktopProgram()) {
    // Any failure here leaves the console with what web storage holds.
    try {
      const view = await nativeReadAfterQueue();
      noteStoredSession(view);
      if (sessionGeneration() !== generation) return isSignedIn();
      if (view?.loggedOut === true) {
        clearMirror();
        return false;
      }
      if (view == null) {
        const mirror = readMirrorRecord();
        if (mirror && isSignedIn()) {
          // The stored session vanished without a logout: put ours back, but
          // only while the store is still empty and no logout happened.
          await nativeWrite(mirror, { ...EMPTY_STORE_GUARD });
          return true;
        }
      } else {
        // A session whose refresh token the back-end refused is dead, even while the store keeps it.
        if (isCompleteSession(view) && !isRefusedSession(view) && mirrorDiffers(readMirrorRecord(), view)) {
          if (consoleIdentity() !== identityOf(view)) clearMirror();
          storeMirrorRecord({ ...view, idToken: view.idToken ?? '' });
          if (isSignedIn()) return true;
        }
      }
    } catch {
      // ignored on purpose
    }
  }
  if (sessionGeneration() !== generation && !readMirrorRecord()) return false;
  if (isSignedIn()) return true;
  if (!rememberedRefreshToken()) return false;
  try {
    await refreshSession();
    return true;
  } catch {
    return false;
  }
}

// A refresh whose guarded write found the stored session replaced hands over to the sync.
onStoredSessionReplaced(syncFromNative);

/**
 * Runs `syncFromNative` on each of the watcher's events. Resolves with the
 * function that removes both subscriptions; a failure leaves none and is not
 * reported.
 */
export async function subscribeSessionEvents(): Promise<Unlisten> {
  const none: Unlisten = () => undefined;
  if (!inDesktopProgram()) return none;
  const onEvent = () => {
    void syncFromNative();
  };
  let first: Unlisten;
  try {
    first = await listenNative(SESSION_EVENTS[0], onEvent);
  } catch {
    return none;
  }
  try {
    const second = await listenNative(SESSION_EVENTS[1], onEvent);
    return () => {
      first();
      second();
    };
  } catch {
    first();
    return none;
  }
}
