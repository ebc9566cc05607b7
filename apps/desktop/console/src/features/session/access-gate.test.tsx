import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installBridge, installFetch, makeToken, removeBridge } from '@/testing/fakes';
import { AccessGate, SYNC_WAIT_LIMIT_MS } from './access-gate';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const storedAlice = {
  loggedOut: false,
  accessToken: makeToken({ sub: 'alice' }),
  refreshToken: 'r1',
  idToken: null,
  expiresAt: Date.now() + 3_600_000,
  orgId: 'o1',
  userKey: 'alice:o1',
  scopes: [],
  updatedBy: 'cli',
  updatedAt: 1,
};

let container: HTMLDivElement;
let root: Root;

async function settle() {
  for (let i = 0; i < 10; i += 1) {
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
  }
}

beforeEach(() => {
  sessionStorage.clear();
  localStorage.clear();
  removeBridge();
  container = document.createElement('div');
  document.body.append(container);
  root = createRoot(container);
});

afterEach(() => {
  act(() => root.unmount());
  container.remove();
  vi.useRealTimers();
});

const button = (text: string) => [...container.querySelectorAll('button')].find((b) => b.textContent === text)!;

describe('access gate', () => {
  it('waits, then lets a signed-out visitor through; both the gate and the provider subscribe', async () => {
    const bridge = installBridge(() => null);
    act(() => root.render(<AccessGate>page</AccessGate>));
    expect(container.textContent).toContain('正在验证应用授权');
    expect(container.textContent).toContain('请稍候…');
    await settle();
    expect(container.textContent).toBe('page');
    const events = bridge.listeners.map((l) => l.event).sort();
    expect(events).toEqual([
      'dovrin-identity-changed',
      'dovrin-identity-changed',
      'dovrin-session-changed',
      'dovrin-session-changed',
    ]);
  });

  it('refuses a signed-in account without the product, and shows why sign-out failed', async () => {
    installFetch(() => ({ status: 403 }));
    installBridge((cmd) => {
      if (cmd === 'read_session_credential') return storedAlice;
      if (cmd === 'clear_session_credential') throw 'session io: Read-only file system (os error 30)';
      return null;
    });
    act(() => root.render(<AccessGate>page</AccessGate>));
    await settle();
    expect(container.textContent).toContain('无法进入此应用');
    expect(container.textContent).toContain('当前账号未获授权使用此应用，请联系管理员单独授权。');
    const leave = [...container.querySelectorAll('button')].find((b) => b.textContent === '退出当前账号')!;
    act(() => leave.click());
    await settle();
    expect(container.textContent).toContain('session io: Read-only file system (os error 30)');
    expect(sessionStorage.getItem('dovrin_tokens')).not.toBeNull();

    // checking again starts afresh: the old sign-out failure is not shown with the new verdict
    act(() => button('重新检查').click());
    await settle();
    expect(container.textContent).toContain('当前账号未获授权使用此应用，请联系管理员单独授权。');
    expect(container.textContent).not.toContain('Read-only file system');
  });

  it('takes no second sign-out while the first one is still trying', async () => {
    installFetch(() => ({ status: 403 }));
    let failClear: (text: string) => void = () => undefined;
    const bridge = installBridge((cmd) => {
      if (cmd === 'read_session_credential') return storedAlice;
      if (cmd === 'clear_session_credential') return new Promise((_, reject) => (failClear = reject));
      return null;
    });
    act(() => root.render(<AccessGate>page</AccessGate>));
    await settle();
    act(() => button('退出当前账号').click());
    await settle();
    expect(button('退出当前账号').disabled).toBe(true);
    act(() => button('退出当前账号').click());
    await settle();
    expect(bridge.sessionCalls().filter((c) => c.cmd === 'clear_session_credential')).toHaveLength(1);
    failClear('session io: Permission denied (os error 13)');
    await settle();
    expect(container.textContent).toContain('Permission denied');
    expect(button('退出当前账号').disabled).toBe(false);
  });

  it('stops waiting for a refresh the back-end never answers, and offers to check again', async () => {
    vi.useFakeTimers();
    const expired = { ...storedAlice, expiresAt: Date.now() - 3_600_000 };
    const fetches: string[] = [];
    vi.stubGlobal(
      'fetch',
      vi.fn((url: string) => {
        fetches.push(new URL(url).pathname);
        return new Promise<Response>(() => undefined);
      }),
    );
    const bridge = installBridge((cmd) => (cmd === 'read_session_credential' ? expired : null));
    const advance = (ms: number) =>
      act(async () => {
        await vi.advanceTimersByTimeAsync(ms);
      });
    act(() => root.render(<AccessGate>page</AccessGate>));
    await advance(SYNC_WAIT_LIMIT_MS - 1);
    expect(fetches).toContain('/api/v1/auth/refresh');
    expect(container.textContent).toContain('正在验证应用授权');
    await advance(1);
    expect(container.textContent).toContain('无法进入此应用');
    expect(container.textContent).toContain('应用授权验证超时，请重试。');

    const reads = () => bridge.sessionCalls().filter((c) => c.cmd === 'read_session_credential').length;
    const before = reads();
    act(() => button('重新检查').click());
    expect(container.textContent).toContain('正在验证应用授权');
    await advance(0);
    expect(reads()).toBeGreaterThan(before);
  });

  describe('while the first sync is still running', () => {
    const granted = { status: 200, body: { productId: 'pontal', authorized: true } };
    const advance = (ms: number) =>
      act(async () => {
        await vi.advanceTimersByTimeAsync(ms);
      });
    const later = <T,>(ms: number, outcome: () => T) =>
      new Promise<T>((resolve, reject) =>
        setTimeout(() => {
          try {
            resolve(outcome());
          } catch (error) {
            reject(error);
          }
        }, ms),
      );

    it('keeps its waiting panel through a write-back that meets a busy lock, then checks access', async () => {
      vi.useFakeTimers();
      // Signed in here, nothing stored: the sync writes the session back while
      // another process holds the lock for two of the command's 5 s attempts.
      sessionStorage.setItem('dovrin_tokens', JSON.stringify({ ...storedAlice, idToken: '', expiresAt: Date.now() + 3_600_000 }));
      const requests = installFetch(() => granted);
      let writes = 0;
      let stored: unknown = null;
      installBridge((cmd, args) => {
        if (cmd === 'read_session_credential') return stored;
        if (cmd === 'write_session_credential') {
          writes += 1;
          return writes < 3
            ? later(5_000, () => {
                throw 'session lock busy';
              })
            : later(300, () => {
                stored = { ...args, loggedOut: false, updatedAt: Date.now() };
                return null;
              });
        }
        return null;
      });
      act(() => root.render(<AccessGate>page</AccessGate>));
      await advance(10_000);
      expect(container.textContent).toContain('正在验证应用授权');
      expect(requests).toHaveLength(0);
      await advance(1_000);
      expect(writes).toBe(3);
      expect(requests.map((r) => r.key)).toEqual(['GET /platform/products/pontal/access']);
      expect(container.textContent).toBe('page');
    });

    it('leaves its time-out panel by itself once a late refresh settles the sync', async () => {
      vi.useFakeTimers();
      const expired = { ...storedAlice, expiresAt: Date.now() - 3_600_000 };
      const requests = installFetch((key) =>
        key === 'POST /auth/refresh'
          ? later(SYNC_WAIT_LIMIT_MS + 5_000, () => ({
              status: 200,
              body: { access_token: makeToken({ sub: 'alice', n: 2 }), refresh_token: 'r2', expires_in: 3600, org_id: 'o1' },
            }))
          : granted,
      );
      let stored: unknown = expired;
      installBridge((cmd, args) => {
        if (cmd === 'read_session_credential') return stored;
        if (cmd === 'write_session_credential') stored = { ...args, loggedOut: false, updatedAt: Date.now() };
        return null;
      });
      act(() => root.render(<AccessGate>page</AccessGate>));
      await advance(SYNC_WAIT_LIMIT_MS);
      expect(container.textContent).toContain('应用授权验证超时，请重试。');
      await advance(5_000);
      expect(requests.map((r) => r.key)).toEqual(['POST /auth/refresh', 'GET /platform/products/pontal/access']);
      expect(container.textContent).toBe('page');
      expect(JSON.parse(sessionStorage.getItem('dovrin_tokens')!).refreshToken).toBe('r2');
    });
  });

  it('lets a granted account through after checking again', async () => {
    let status = 500;
    installFetch(() => ({ status, body: { productId: 'pontal', authorized: true } }));
    installBridge((cmd) => (cmd === 'read_session_credential' ? storedAlice : null));
    act(() => root.render(<AccessGate>page</AccessGate>));
    await settle();
    expect(container.textContent).toContain('暂时无法验证应用授权，请重试。');
    status = 200;
    const again = [...container.querySelectorAll('button')].find((b) => b.textContent === '重新检查')!;
    act(() => again.click());
    await settle();
    expect(container.textContent).toBe('page');
  });
});
