// A desktop bridge for a plain browser: every native command goes to the real
// command table through the dovrin-invoke harness, one child process per call,
// and the test delivers the session watcher's events itself.
import { execFile } from 'node:child_process';

/** Runs one command through the harness; resolves with {ok, value} or {ok: false, error}. */
export function invokeHarness(harness, env, cmd, argsJson) {
  return new Promise((resolve) => {
    execFile(harness, [cmd, argsJson], { env, timeout: 30_000 }, (error, stdout, stderr) => {
      const line = String(stdout).split('\n')[0] ?? '';
      try {
        if (line.startsWith('resolve ')) return resolve({ ok: true, value: JSON.parse(line.slice(8)) });
        if (line.startsWith('reject ')) return resolve({ ok: false, error: String(JSON.parse(line.slice(7))) });
      } catch {
        // fall through: the line did not parse
      }
      resolve({ ok: false, error: `harness failed (${error?.code ?? 'no code'}): ${stdout}${stderr}` });
    });
  });
}

// Runs in the page before its scripts; `missing` lists commands this program
// pretends not to have.
function bridgeScript({ version, missing }) {
  const callbacks = new Map();
  const listeners = new Map();
  let nextId = 1;
  const ipc = {
    invoke(cmd, args = {}) {
      if (cmd === 'plugin:event|listen') {
        const id = nextId++;
        listeners.set(id, { event: args.event, handler: args.handler });
        return Promise.resolve(id);
      }
      if (cmd === 'plugin:event|unlisten') {
        listeners.delete(args.eventId);
        return Promise.resolve(null);
      }
      if (cmd === 'plugin:app|version') return Promise.resolve(version);
      if (missing.includes(cmd)) {
        window.__dovrinHarnessRefused(cmd, JSON.stringify(args ?? {}));
        return Promise.reject(`Command ${cmd} not found`);
      }
      if (cmd.startsWith('plugin:')) return Promise.reject(`Command ${cmd} not found`);
      return window.__dovrinHarnessInvoke(cmd, JSON.stringify(args ?? {})).then((r) => (r.ok ? r.value : Promise.reject(r.error)));
    },
    transformCallback(fn) {
      const id = nextId++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
  };
  Object.defineProperty(window, '__DOVRIN_IPC__', { value: ipc });
  window.__dovrinTestEmit = (event, payload) => {
    let delivered = 0;
    for (const [id, l] of listeners) {
      if (l.event !== event) continue;
      callbacks.get(l.handler)?.({ event, id, payload });
      delivered += 1;
    }
    return delivered;
  };
}

/**
 * Installs the bridge into every page of `context`. Returns the log of the
 * commands that reached the harness, and of those refused as missing (marked
 * `refused`).
 */
export async function installHarnessBridge(context, { harness, env, version = '0.1.1', missing = [] }) {
  const log = [];
  await context.exposeFunction('__dovrinHarnessInvoke', async (cmd, argsJson) => {
    const result = await invokeHarness(harness, env, cmd, argsJson);
    log.push({ cmd, args: JSON.parse(argsJson), ...result });
    return result;
  });
  await context.exposeFunction('__dovrinHarnessRefused', (cmd, argsJson) => {
    log.push({ cmd, args: JSON.parse(argsJson), ok: false, error: `Command ${cmd} not found`, refused: true });
  });
  await context.addInitScript(bridgeScript, { version, missing });
  return log;
}

/** Delivers an event of the session watcher to the page's listeners; resolves with how many got it. */
export function emitToPage(page, event, payload = null) {
  return page.evaluate(([e, p]) => window.__dovrinTestEmit(e, p), [event, payload]);
}
