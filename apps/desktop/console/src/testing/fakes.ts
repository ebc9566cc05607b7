// Test doubles for the desktop bridge and the back-end.
import { vi } from 'vitest';

export function makeToken(payload: Record<string, unknown>): string {
  const b64 = (v: unknown) => Buffer.from(JSON.stringify(v)).toString('base64url');
  return `${b64({ alg: 'none', typ: 'JWT' })}.${b64(payload)}.sig`;
}

export type NativeHandler = (cmd: string, args: Record<string, unknown>) => unknown;

/** Installs a bridge whose commands are answered by `handler` (throw a string to reject). */
export function installBridge(handler: NativeHandler) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const callbacks = new Map<number, (m: unknown) => void>();
  const listeners: { event: string; handler: number; id: number }[] = [];
  let nextId = 1;
  window.__DOVRIN_IPC__ = {
    invoke: async (cmd, args = {}) => {
      calls.push({ cmd, args });
      if (cmd === 'plugin:event|listen') {
        const id = nextId++;
        listeners.push({ event: String(args.event), handler: Number(args.handler), id });
        return id;
      }
      if (cmd === 'plugin:event|unlisten') {
        const i = listeners.findIndex((l) => l.id === args.eventId);
        if (i >= 0) listeners.splice(i, 1);
        return null;
      }
      return handler(cmd, args);
    },
    transformCallback: (fn) => {
      const id = nextId++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback: (id) => callbacks.delete(id),
  };
  return {
    calls,
    listeners,
    sessionCalls: () => calls.filter((c) => !c.cmd.startsWith('plugin:')),
    emit(event: string) {
      for (const l of listeners.filter((x) => x.event === event)) callbacks.get(l.handler)?.({ event, id: l.id, payload: null });
    },
  };
}

export function removeBridge() {
  delete window.__DOVRIN_IPC__;
}

export interface FakeReply {
  status?: number;
  body?: unknown;
}

/** Replaces fetch; `route` answers by "METHOD /path" (path below the API base). */
export function installFetch(route: (key: string, body: unknown) => FakeReply | Promise<FakeReply>) {
  const requests: { key: string; body: unknown; headers: Record<string, string> }[] = [];
  const fake = vi.fn(async (url: string, init: RequestInit = {}) => {
    const path = new URL(url).pathname.replace(/^\/api\/v1/, '');
    const key = `${init.method ?? 'GET'} ${path}`;
    const body = init.body ? JSON.parse(String(init.body)) : undefined;
    requests.push({ key, body, headers: (init.headers ?? {}) as Record<string, string> });
    const reply = await route(key, body);
    return new Response(reply.body === undefined ? null : JSON.stringify(reply.body), { status: reply.status ?? 200 });
  });
  vi.stubGlobal('fetch', fake);
  return requests;
}
