// The console's calls of the program's three session commands: a queue that
// runs writes and clears one after another, their retry on a busy lock, and the
// read that first lets every queued call settle.
import { NativeCallError, inDesktopProgram, invokeNative, rejectionText } from '@/lib/native-bridge';
import { identityOf, type SessionRecord } from './session-mirror';

/** A program without the session commands answers like this; the console then keeps no native session. */
const MISSING_COMMAND = /unknown command|command .*not found|not found.*command/i;

export function isMissingCommand(text: string): boolean {
  return MISSING_COMMAND.test(text);
}

export const LOCK_BUSY = 'session lock busy';
export const SESSION_CHANGED = 'session changed';
/** Waits before the second and the third attempt of a call that met a busy lock. */
export const LOCK_RETRY_WAITS_MS = [100, 200] as const;

export interface SessionWriteGuard {
  accessToken: string | null;
  refreshToken: string | null;
  userKey: string | null;
  updatedAt: number | null;
}

export const EMPTY_STORE_GUARD: SessionWriteGuard = { accessToken: null, refreshToken: null, userKey: null, updatedAt: null };

/** What `read_session_credential` answers (the stored session, the logout view, or null). */
export interface SessionView {
  loggedOut: boolean;
  accessToken: string;
  refreshToken: string;
  idToken: string | null;
  expiresAt: number;
  orgId: string | null;
  userKey: string;
  scopes: string[];
  updatedBy: string;
  updatedAt: number;
}

let queueTail: Promise<void> = Promise.resolve();

function enqueue<T>(call: () => Promise<T>): Promise<T> {
  const run = queueTail.then(call);
  queueTail = run.then(
    () => undefined,
    () => undefined,
  );
  return run;
}

/** Resolves once every write and clear queued so far has settled. */
export function queueSettled(): Promise<void> {
  return queueTail;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

async function attemptWithRetry(cmd: string, args: Record<string, unknown>): Promise<void> {
  for (let attempt = 0; ; attempt += 1) {
    try {
      await invokeNative(cmd, args);
      return;
    } catch (error) {
      const text = rejectionText(error);
      if (isMissingCommand(text)) return;
      if (text.includes(LOCK_BUSY) && attempt < LOCK_RETRY_WAITS_MS.length) {
        await sleep(LOCK_RETRY_WAITS_MS[attempt]);
        continue;
      }
      throw error instanceof NativeCallError ? error : new NativeCallError(text);
    }
  }
}

/** The page's host name as the store's "updatedBy". */
export function writerName(): string {
  return window.location.hostname || 'desktop';
}

export function writeArguments(record: SessionRecord, guard?: SessionWriteGuard): Record<string, unknown> {
  const args: Record<string, unknown> = {
    ...record,
    idToken: typeof record.idToken === 'string' ? record.idToken : null,
    orgId: typeof record.orgId === 'string' ? record.orgId : null,
    userKey: identityOf(record),
    scopes: Array.isArray(record.scopes) ? record.scopes : [],
    updatedBy: writerName(),
  };
  if (guard) args.expectedSession = guard;
  return args;
}

/** Stores the record in the program's session; done at once outside the program. */
export function nativeWrite(record: SessionRecord, guard?: SessionWriteGuard): Promise<void> {
  if (!inDesktopProgram()) return Promise.resolve();
  const args = writeArguments(record, guard);
  return enqueue(() => attemptWithRetry('write_session_credential', args));
}

/** Logs the program's session out; done at once outside the program. */
export function nativeClear(): Promise<void> {
  if (!inDesktopProgram()) return Promise.resolve();
  return enqueue(() => attemptWithRetry('clear_session_credential', {}));
}

/** Reads the stored session without waiting for the queue. */
export function nativeRead(): Promise<SessionView | null> {
  return invokeNative<SessionView | null>('read_session_credential');
}

/** Reads the stored session after every queued write and clear has settled. */
export async function nativeReadAfterQueue(): Promise<SessionView | null> {
  await queueSettled();
  return nativeRead();
}
