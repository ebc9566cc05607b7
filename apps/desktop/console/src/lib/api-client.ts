// The console's one HTTP client for the platform back-end.
import { readMirrorRecord, rememberedOrgId } from '@/lib/session/session-mirror';

export const API_BASE = 'http://127.0.0.1:4200/api/v1';

export interface ApiRequest {
  method?: string;
  json?: unknown;
  signal?: AbortSignal;
  /** Lets the request outlive the page, for a call sent just before the window loads anew. */
  keepalive?: boolean;
  query?: Record<string, string>;
}

export function apiUrl(path: string, query?: Record<string, string>): string {
  const url = new URL(API_BASE + path);
  for (const [k, v] of Object.entries(query ?? {})) url.searchParams.set(k, v);
  return url.toString();
}

/** Sends the bearer token and the organisation whenever the session mirror knows them. */
export function apiFetch(path: string, request: ApiRequest = {}): Promise<Response> {
  const headers: Record<string, string> = { Accept: 'application/json' };
  const record = readMirrorRecord();
  const token = record?.accessToken;
  const orgId = record?.orgId || rememberedOrgId();
  if (token) headers.Authorization = `Bearer ${token}`;
  if (orgId) headers['X-Enterprise-Id'] = orgId;
  let body: string | undefined;
  if (request.json !== undefined) {
    headers['Content-Type'] = 'application/json';
    body = JSON.stringify(request.json);
  }
  return fetch(apiUrl(path, request.query), {
    method: request.method ?? 'GET',
    headers,
    body,
    credentials: 'include',
    signal: request.signal,
    keepalive: request.keepalive,
  });
}

/** The reply's JSON body, or null when it has none or it does not parse. */
export async function readJson(response: Response): Promise<unknown> {
  try {
    return await response.json();
  } catch {
    return null;
  }
}

/** The longest the console waits for one back-end call that a user is kept waiting on. */
export const BACKEND_CALL_LIMIT_MS = 10_000;

/** A wait for the back-end that ran into its time limit. */
export class TimeLimitError extends Error {
  constructor() {
    super('the back-end did not answer in time');
    this.name = 'TimeLimitError';
  }
}

/**
 * Waits at most `ms` for `work`, then rejects with a `TimeLimitError`. Only
 * the wait ends: the request goes on, since the back-end may already be
 * carrying it out and a half-done call is worse than a late one.
 */
export async function waitAtMost<T>(ms: number, work: Promise<T>): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new TimeLimitError()), ms);
  });
  try {
    return await Promise.race([work, limit]);
  } finally {
    clearTimeout(timer);
  }
}
