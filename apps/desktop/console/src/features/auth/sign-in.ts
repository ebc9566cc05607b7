import { BACKEND_CALL_LIMIT_MS, TimeLimitError, apiFetch, readJson, waitAtMost } from '@/lib/api-client';
import { PRODUCT_ID } from '@/lib/product';
import { SESSION_CHANGED, nativeWrite } from '@/lib/session/native-session';
import {
  bumpSessionGeneration,
  restoreMirrorSnapshot,
  sessionGeneration,
  storeMirrorRecord,
  takeMirrorSnapshot,
  type SessionRecord,
} from '@/lib/session/session-mirror';
import { storeDisplayName } from '@/lib/session/user-display';

export const SIGN_IN_FAILED = '登录失败，请检查公司名称、用户名和密码';
export const NOT_AUTHORIZED = '当前账号未获授权使用此应用，请联系管理员单独授权。';
export const SIGN_IN_RETRY = '登录失败,请重试';
export const SIGN_IN_TIMED_OUT = '登录超时，服务器未响应，请稍后重试';
const PRODUCT_SCOPES = ['platform:admin', 'launcher:pontal:read'];

export interface Credentials {
  company: string;
  username: string;
  password: string;
}

/** A failure whose text the sign-in form shows as it is; any other failure shows `SIGN_IN_RETRY`. */
export class SignInError extends Error {}

/** What the sign-in form says about a failed sign-in: never the program's or the console's own wording. */
export function signInFailureText(failure: unknown): string {
  return failure instanceof SignInError ? failure.message : SIGN_IN_RETRY;
}

interface LoginReply {
  access_token?: string;
  refresh_token?: string;
  id_token?: string;
  expires_in?: unknown;
  org_id?: string;
  scopes?: unknown;
  message?: unknown;
}

/**
 * Signs in against the back-end and, inside the program, stores the session
 * for the user's other local programs. Resolves once the session is stored.
 */
export async function signIn({ company, username, password }: Credentials): Promise<SessionRecord> {
  const started = bumpSessionGeneration();
  let response: Response;
  let reply: LoginReply;
  try {
    // The user waits on this call, so the wait is bounded. A reply that comes
    // after the limit is dropped: a sign-in changes no stored session before
    // its reply is applied, so dropping it loses nothing.
    [response, reply] = await waitAtMost(
      BACKEND_CALL_LIMIT_MS,
      (async () => {
        const answer = await apiFetch('/auth/headless-login', {
          method: 'POST',
          json: { company, username, password, product: PRODUCT_ID },
        });
        return [answer, ((await readJson(answer)) ?? {}) as LoginReply] as const;
      })(),
    );
  } catch (failure) {
    throw new SignInError(failure instanceof TimeLimitError ? SIGN_IN_TIMED_OUT : SIGN_IN_FAILED);
  }
  if (!response.ok) {
    throw new SignInError(typeof reply.message === 'string' && reply.message ? reply.message : SIGN_IN_FAILED);
  }
  // Not a `SignInError`: these texts are the console's own, the form says "try again" instead.
  if (sessionGeneration() !== started) throw new Error(SESSION_CHANGED);
  const scopes = Array.isArray(reply.scopes) ? reply.scopes.filter((s): s is string => typeof s === 'string') : [];
  if (!scopes.some((s) => PRODUCT_SCOPES.includes(s))) throw new SignInError(NOT_AUTHORIZED);
  const lifetime = reply.expires_in;
  if (typeof lifetime !== 'number' || !Number.isFinite(lifetime)) throw new Error('sign-in reply without a numeric expires_in');

  const record: SessionRecord = {
    accessToken: reply.access_token ?? '',
    refreshToken: reply.refresh_token ?? '',
    idToken: reply.id_token ?? '',
    expiresAt: Math.round(Date.now() + lifetime * 1000),
    orgId: reply.org_id ?? '',
    scopes,
  };

  const snapshot = takeMirrorSnapshot();
  storeDisplayName(`${company} · ${username}`);
  storeMirrorRecord(record);
  const stored = sessionGeneration();

  if (record.accessToken && record.refreshToken && Number.isFinite(record.expiresAt)) {
    try {
      await nativeWrite(record);
    } catch (error) {
      if (sessionGeneration() === stored) restoreMirrorSnapshot(snapshot);
      throw error;
    }
  }
  return record;
}
