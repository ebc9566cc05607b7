import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { MemoryRouter, Route, Routes } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFetch, makeToken, removeBridge } from '@/testing/fakes';
import { BACKEND_CALL_LIMIT_MS } from '@/lib/api-client';
import { rememberRefusedRefreshToken } from '@/lib/session/refusal-memory';
import { storeMirrorRecord } from '@/lib/session/session-mirror';
import { LoginPage } from './login-page';
import { updateSignInForm } from './sign-in-form-state';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let container: HTMLDivElement;
let root: Root;

const signedInRecord = () => ({
  accessToken: makeToken({ sub: 'alice' }),
  refreshToken: 'r1',
  idToken: '',
  expiresAt: Date.now() + 3_600_000,
  orgId: 'o1',
  scopes: [],
});

function renderAtLogin() {
  act(() =>
    root.render(
      <MemoryRouter initialEntries={['/login']}>
        <Routes>
          <Route path="/login" element={<LoginPage />} />
          <Route path="/" element={<p>home</p>} />
        </Routes>
      </MemoryRouter>,
    ),
  );
}

beforeEach(() => {
  sessionStorage.clear();
  localStorage.clear();
  removeBridge();
  updateSignInForm({ company: '', username: '', busy: false, error: null });
  container = document.createElement('div');
  document.body.append(container);
  root = createRoot(container);
});

afterEach(() => {
  act(() => root.unmount());
  container.remove();
  vi.useRealTimers();
});

describe('sign-in page', () => {
  it('sends a user who is already signed in to the start page', () => {
    storeMirrorRecord(signedInRecord());
    renderAtLogin();
    expect(container.textContent).toBe('home');
  });

  it('leaves for the start page once a session is taken over while it shows', () => {
    renderAtLogin();
    expect(container.querySelector('form')).not.toBeNull();
    act(() => storeMirrorRecord(signedInRecord()));
    expect(container.textContent).toBe('home');
  });

  it("stays while the form's own sign-in runs, which decides where the page goes", () => {
    updateSignInForm({ busy: true });
    storeMirrorRecord(signedInRecord());
    renderAtLogin();
    expect(container.querySelector('form')).not.toBeNull();
  });

  it('tells a user whose refresh token was refused that the session expired', () => {
    renderAtLogin();
    expect(container.querySelector('[role="alert"]')).toBeNull();
    act(() => rememberRefusedRefreshToken('r-dead'));
    expect(container.querySelector('[role="alert"]')?.textContent).toBe('会话已过期，请重新登录');
    // a failure of a later attempt speaks for itself
    act(() => updateSignInForm({ error: '登录失败,请重试' }));
    expect(container.querySelector('[role="alert"]')?.textContent).toBe('登录失败,请重试');
  });

  it('stops waiting for a sign-in the back-end never answers and lets the user try again', async () => {
    vi.useFakeTimers();
    installFetch(() => new Promise(() => undefined));
    updateSignInForm({ company: 'acme', username: 'alice' });
    renderAtLogin();
    const button = container.querySelector('button[type="submit"]') as HTMLButtonElement;
    await act(async () => {
      container.querySelector('form')?.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
    });
    expect(button.textContent).toBe('登录中…');
    expect(button.disabled).toBe(true);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(BACKEND_CALL_LIMIT_MS);
    });
    expect(button.textContent).toBe('登录');
    expect(button.disabled).toBe(false);
    expect(container.querySelector('[role="alert"]')?.textContent).toBe('登录超时，服务器未响应，请稍后重试');
  });
});
