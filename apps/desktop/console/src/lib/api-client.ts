// The console's one HTTP client for the platform back-end.
import { readMirrorRecord } from '@/features/session/session-mirror';

export const API_BASE = 'http://127.0.0.1:4200/api/v1';

export interface ApiRequest {
  method?: string;
  json?: unknown;
  signal?: AbortSignal;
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
  const orgId = record?.orgId || localStorage.getItem('selected_org_id');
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

/** A back-end call that ran into its time limit. */
export class TimeLimitError extends Error {
  constructor() {
    super('the back-end did not answer in time');
    this.name = 'TimeLimitError';
  }
}

/**
 * Runs `work` (a back-end call and the reading of its reply) for at most `ms`:
 * then its request is aborted and the result rejects with a `TimeLimitError`,
 * whether or not the request honours the abort.
 */
export async function withTimeLimit<T>(ms: number, work: (signal: AbortSignal) => Promise<T>): Promise<T> {
  const abort = new AbortController();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      // settle first: the abort must not turn into a reply that wins the race
      reject(new TimeLimitError());
      abort.abort();
    }, ms);
  });
  try {
    return await Promise.race([work(abort.signal), limit]);
  } finally {
    clearTimeout(timer);
  }
}
