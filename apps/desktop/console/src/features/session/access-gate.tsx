import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { rejectionText } from '@/lib/native-bridge';
import { useMirrorVersion } from './use-session';
import { consoleIdentity, isSignedIn } from './session-mirror';
import { subscribeSessionEvents, syncFromNative } from './session-sync';
import { signOut } from './sign-out';
import { checkProductAccess } from './product-access';
import { SessionProvider } from './session-provider';

const RECHECK_MS = 60_000;

type GateState =
  | { phase: 'waiting' }
  | { phase: 'open'; identity: string }
  | { phase: 'refused'; identity: string; reason: string };

function WaitingPanel() {
  return (
    <div className="gate-panel" role="status">
      <div className="spinner" aria-hidden="true" />
      <h2>正在验证应用授权</h2>
      <p>请稍候…</p>
    </div>
  );
}

/**
 * Lets the page through once the session is known and, for a signed-in
 * user, once the back-end confirms the account may use this product.
 */
export function AccessGate({ children }: { children: ReactNode }) {
  useMirrorVersion();
  const [synced, setSynced] = useState(false);
  const [state, setState] = useState<GateState>({ phase: 'waiting' });
  const [signOutError, setSignOutError] = useState<string | null>(null);
  const checkSeq = useRef(0);

  useEffect(() => {
    let disposed = false;
    let unlisten: (() => void) | undefined;
    void syncFromNative().finally(() => {
      if (!disposed) setSynced(true);
    });
    void subscribeSessionEvents().then((off) => {
      if (disposed) off();
      else unlisten = off;
    });
    return () => {
      disposed = true;
      unlisten?.();
    };
  }, []);

  const signedIn = isSignedIn();
  const identity = signedIn ? consoleIdentity() : null;

  const check = useCallback((forIdentity: string, showWaiting: boolean) => {
    const seq = ++checkSeq.current;
    if (showWaiting) setState({ phase: 'waiting' });
    void checkProductAccess().then((reason) => {
      if (seq !== checkSeq.current) return;
      setState(reason === null ? { phase: 'open', identity: forIdentity } : { phase: 'refused', identity: forIdentity, reason });
    });
  }, []);

  useEffect(() => {
    if (!synced || !identity) return;
    check(identity, true);
    const recheck = () => check(identity, false);
    const timer = window.setInterval(recheck, RECHECK_MS);
    window.addEventListener('focus', recheck);
    return () => {
      window.clearInterval(timer);
      window.removeEventListener('focus', recheck);
    };
  }, [synced, identity, check]);

  if (!synced) return <WaitingPanel />;

  if (identity) {
    // A verdict reached for an earlier identity does not count for this one.
    if (state.phase === 'waiting' || state.identity !== identity) return <WaitingPanel />;
    if (state.phase === 'refused') {
      const leave = () => {
        setSignOutError(null);
        signOut('/login').catch((error) => setSignOutError(rejectionText(error)));
      };
      return (
        <div className="gate-panel" role="alert">
          <h2>无法进入此应用</h2>
          <p>{state.reason}</p>
          {signOutError && <p className="gate-error">{signOutError}</p>}
          <div className="gate-actions">
            <button type="button" onClick={() => check(identity, true)}>
              重新检查
            </button>
            <button type="button" className="secondary" onClick={leave}>
              退出当前账号
            </button>
          </div>
        </div>
      );
    }
  }

  // Everything below is rebuilt for each identity, signed out included.
  return <SessionProvider key={identity ?? 'signed-out'}>{children}</SessionProvider>;
}
