// Renewing the access token, inside the program first by taking over a newer
// session of the same user that another process already stored.
import { API_BASE, apiFetch, readJson } from '@/lib/api-client';
import { NativeCallError, inDesktopProgram, rejectionText } from '@/lib/native-bridge';
import {
  EMPTY_STORE_GUARD,
  SESSION_CHANGED,
  isMissingCommand,
  nativeRead,
  nativeReadAfterQueue,
  nativeWrite,
  type SessionView,
  type SessionWriteGuard,
} from '@/lib/session/native-session';
import {
  clearMirror,
  consoleIdentity,
  forgetRefreshToken,
  identityOf,
  readMirrorRecord,
  rememberedOrgId,
  rememberedRefreshToken,
  sessionGeneration,
  storeMirrorRecord,
  type SessionRecord,
} from '@/lib/session/session-mirror';
import { SESSION_EXPIRED, isRefusedSession, noteStoredSession, rememberRefusedRefreshToken } from '@/lib/session/refusal-memory';

export const STALE_REQUEST = '会话已变更，忽略旧续期请求';
export const STALE_RESPONSE = '会话已变更，忽略旧续期响应';
export const refreshFailedText = (status: number) => `会话续期暂时失败（HTTP ${status}），请稍后重试`;

/** A record closer than this to its expiry is renewed rather than used. */
export const FRESH_ENOUGH_MS = 30_000;

// The sync builds on the refresh, so the refresh does not import it: the sync
// installs itself here for the one case where a refresh has to hand over.
let resyncStoredSession: () => Promise<unknown> = async () => undefined;

/** Sets what a refresh runs when its guarded write finds the stored session replaced. */
export function onStoredSessionReplaced(resync: () => Promise<unknown>): void {
  resyncStoredSession = resync;
}

/**
 * The guard for the refresh's write: what is stored now, so that the write
 * fails with "session changed" if another process replaces it meanwhile.
 * Undefined means no guard (outside the program, or no session commands).
 */
export async function guardSnapshot(): Promise<SessionWriteGuard | undefined> {
  if (!inDesktopProgram()) return undefined;
  let view: SessionView | null;
  try {
    view = await nativeReadAfterQueue();
  } catch (error) {
    if (isMissingCommand(rejectionText(error))) return undefined;
    throw error;
  }
  noteStoredSession(view);
  if (!view) return { ...EMPTY_STORE_GUARD };
  const mine = consoleIdentity();
  if (view.loggedOut === true || (view.accessToken && mine && identityOf(view) !== mine)) {
    clearMirror();
    throw new NativeCallError(SESSION_CHANGED);
  }
  return {
    accessToken: view.accessToken ?? null,
    refreshToken: view.refreshToken ?? null,
    userKey: view.accessToken ? (view.userKey ?? null) : null,
    updatedAt: view.updatedAt ?? null,
  };
}

/**
 * Takes over a newer stored session of this user and organisation without
 * writing it back. Returns the adopted record, or null when nothing was taken.
 * With `refused`, the refresh token the back-end just refused, the read also
 * names the stored copy of it as dead, even where nothing could be adopted.
 */
export async function adoptStoredSession(orgId: string | null | undefined, refused?: string): Promise<SessionRecord | null> {
  if (!inDesktopProgram()) return null;
  const mine = consoleIdentity();
  const mayAdopt = !!mine && !!orgId;
  if (!mayAdopt && !refused) return null;
  const generation = sessionGeneration();
  let view: SessionView | null;
  try {
    view = await nativeRead();
  } catch {
    if (refused) rememberRefusedRefreshToken(refused);
    return null;
  }
  if (refused) rememberRefusedRefreshToken(refused, view);
  else noteStoredSession(view);
  if (!mayAdopt || sessionGeneration() !== generation || !view) return null;
  if (!view.refreshToken || !view.accessToken || isRefusedSession(view)) return null;
  if (identityOf(view) !== mine || view.orgId !== orgId) return null;
  const mirror = readMirrorRecord();
  if (view.expiresAt < (mirror?.expiresAt ?? 0)) return null;
  if (view.refreshToken === mirror?.refreshToken) return null;
  const record: SessionRecord = { ...view, idToken: view.idToken ?? mirror?.idToken ?? '' };
  storeMirrorRecord(record);
  return record;
}

interface RefreshReply {
  access_token?: string;
  refresh_token?: string;
  id_token?: string;
  expires_in?: unknown;
  org_id?: string;
  scopes?: string[];
}

const runs = new Map<string, Promise<SessionRecord>>();

/**
 * Renews the session. Calls with the same base, organisation, refresh token
 * and generation share one run while it lasts.
 */
export function refreshSession(orgIdArg?: string | null): Promise<SessionRecord> {
  const mirror = readMirrorRecord();
  const orgId = orgIdArg || mirror?.orgId || rememberedOrgId() || '';
  const refreshToken = mirror?.refreshToken || rememberedRefreshToken() || '';
  const key = JSON.stringify([API_BASE, orgId, refreshToken, sessionGeneration()]);
  const running = runs.get(key);
  if (running) return running;
  const leave = () => {
    if (runs.get(key) === run) runs.delete(key);
  };
  const run: Promise<SessionRecord> = runRefresh(orgId, refreshToken, leave).finally(leave);
  runs.set(key, run);
  return run;
}

const isFresh = (record: SessionRecord) => record.expiresAt - Date.now() > FRESH_ENOUGH_MS;

async function runRefresh(orgId: string, refreshTokenArg: string, leaveShared: () => void): Promise<SessionRecord> {
  let refreshToken = refreshTokenArg;
  const inProgram = inDesktopProgram();
  if (inProgram) {
    const before = sessionGeneration();
    const adopted = await adoptStoredSession(orgId);
    if (adopted) {
      if (isFresh(adopted)) return adopted;
      refreshToken = adopted.refreshToken;
    } else if (sessionGeneration() !== before) {
      throw new Error(STALE_REQUEST);
    }
  }

  const generation = sessionGeneration();
  const guard = inProgram ? await guardSnapshot() : undefined;
  if (sessionGeneration() !== generation) throw new Error(STALE_REQUEST);

  const body: Record<string, string> = { organizationId: orgId };
  if (refreshToken) body.refreshToken = refreshToken;
  // No time limit: the back-end rotates the refresh token when the request
  // arrives, so a reply given up on would take the only live token with it.
  // Whoever waits on the refresh bounds its own wait instead.
  const response = await apiFetch('/auth/refresh', { method: 'POST', json: body });
  const reply = response.ok ? (((await readJson(response)) ?? {}) as RefreshReply) : null;

  if (!response.ok || !reply) {
    if (response.status === 401 && sessionGeneration() === generation) {
      // Refused for good: the copy of it that the store holds now is dead too.
      // The store keeps that copy (it is the other programs' as well), so the
      // console must not take it back from there.
      if (!inProgram) rememberRefusedRefreshToken(refreshToken);
      const adopted = await adoptStoredSession(orgId, refreshToken);
      if (adopted) return isFresh(adopted) ? adopted : refreshSession(orgId);
      if (sessionGeneration() !== generation) throw new Error(STALE_RESPONSE);
      clearMirror();
      forgetRefreshToken();
      throw new Error(SESSION_EXPIRED);
    }
    throw new Error(refreshFailedText(response.status));
  }

  if (sessionGeneration() !== generation) throw new Error(STALE_RESPONSE);
  // Without a lifetime the record could not say when it expires: keep nothing.
  if (typeof reply.expires_in !== 'number' || !Number.isFinite(reply.expires_in)) {
    throw new Error(refreshFailedText(response.status));
  }

  const mirror = readMirrorRecord();
  const record: SessionRecord = {
    accessToken: reply.access_token ?? '',
    refreshToken: reply.refresh_token || refreshToken || '',
    idToken: reply.id_token || mirror?.idToken || '',
    expiresAt: Math.round(Date.now() + reply.expires_in * 1000),
    orgId: reply.org_id || orgId || '',
    scopes: Array.isArray(reply.scopes) ? reply.scopes : Array.isArray(mirror?.scopes) ? mirror.scopes : [],
  };

  try {
    await nativeWrite(record, guard);
  } catch (error) {
    if (rejectionText(error).includes(SESSION_CHANGED) && sessionGeneration() === generation) {
      // The sync may renew with these same inputs; joining this run, which
      // waits for the sync, would leave both pending for good.
      leaveShared();
      await resyncStoredSession();
    }
    throw error;
  }
  if (sessionGeneration() !== generation) throw new Error(STALE_RESPONSE);
  storeMirrorRecord(record);
  return record;
}
