// The one place that touches the desktop program's bridge. Everything else asks
// `inDesktopProgram()` and calls through the helpers below, so the page and the
// program meet here and nowhere else.

export interface DovrinIpc {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  transformCallback(fn: (message: unknown) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
}

declare global {
  interface Window {
    __DOVRIN_IPC__?: DovrinIpc;
  }
}

/** The program injects its bridge before any script runs; a plain browser has none. */
export function inDesktopProgram(): boolean {
  return typeof window !== 'undefined' && '__DOVRIN_IPC__' in window;
}

/** The bridge rejects with a plain string; other failures are turned into their text. */
export function rejectionText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === 'object' && 'message' in error) {
    return String((error as { message: unknown }).message);
  }
  return String(error);
}

export class NativeCallError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'NativeCallError';
  }
}

/** Calls a native command; rejects with a `NativeCallError` carrying the program's text. */
export async function invokeNative<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const ipc = window.__DOVRIN_IPC__;
  if (!ipc) throw new NativeCallError(`desktop bridge unavailable: ${cmd}`);
  try {
    return (await ipc.invoke(cmd, args ?? {})) as T;
  } catch (error) {
    throw new NativeCallError(rejectionText(error));
  }
}

export type Unlisten = () => void;

/** Subscribes to a native event; resolves with the function that removes the subscription. */
export async function listenNative(event: string, onEvent: (payload: unknown) => void): Promise<Unlisten> {
  const ipc = window.__DOVRIN_IPC__;
  if (!ipc) throw new NativeCallError(`desktop bridge unavailable: ${event}`);
  const handler = ipc.transformCallback((message) => {
    onEvent((message as { payload?: unknown } | null)?.payload ?? null);
  });
  let eventId: unknown;
  try {
    eventId = await ipc.invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler });
  } catch (error) {
    ipc.unregisterCallback(handler);
    throw new NativeCallError(rejectionText(error));
  }
  let removed = false;
  return () => {
    if (removed) return;
    removed = true;
    ipc.invoke('plugin:event|unlisten', { event, eventId }).catch(() => undefined);
    ipc.unregisterCallback(handler);
  };
}

/** The program's own version text; rejects outside the program. */
export function programVersion(): Promise<string> {
  return invokeNative<string>('plugin:app|version');
}
