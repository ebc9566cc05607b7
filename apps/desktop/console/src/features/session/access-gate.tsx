import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { rejectionText } from '@/lib/native-bridge';
import { useMirrorVersion } from '@/lib/session/use-mirror-version';
import { consoleIdentity, isSignedIn } from '@/lib/session/session-mirror';
import { subscribeSessionEvents, syncFromNative } from './session-sync';
import { signOut } from './sign-out';
import { ACCESS_TIMEOUT, checkProductAccess } from './product-access';
import { SessionProvider } from './session-provider';

const RECHECK_MS = 60_000;

/**
 * How long the gate shows its waiting panel for the first sync before it
 * offers a retry. A write-back that meets a busy lock takes three attempts of
 * up to about 5 s each; this outlasts them, so only a back-end that keeps a
 * refresh waiting makes the gate give up.
 */
export const SYNC_WAIT_LIMIT_MS = 20_000;

type GateState =
  | { phase: 'waiting' }
  | { phase: 'open'; identity: string }
  | { phase: 'refused'; identity: string; reason: string };

/** Where the first look at the session stands: running, done, or waited on past the limit. */
type SyncState = 'running' | 'done' | 'timed-out';

function WaitingPanel() {
  return (
    <div className="gate-panel" role="status">
      <div className="spinner" aria-hidden="true" />
      <h2>正在验证应用授权</h2>
      <p>请稍候…</p>
    </div>
  );
}

function RefusedPanel({ reason, onRetry }: { reason: string; onRetry: () => void }) {
  const [signingOut, setSigningOut] = useState(false);
  const [signOutError, setSignOutError] = useState<string | null>(null);
  const retry = () => {
    setSignOutError(null);
    onRetry();
  };
  const leave = () => {
    setSignOutError(null);
    setSigningOut(true);
    signOut('/login')
      .catch((error) => setSignOutError(rejectionText(error)))
      .finally(() => setSigningOut(false));
  };
  return (
    <div className="gate-panel" role="alert">
      <h2>无法进入此应用</h2>
      <p>{reason}</p>
      {signOutError && <p className="gate-error">{signOutError}</p>}
      <div className="gate-actions">
        <button type="button" onClick={retry}>
          重新检查
        </button>
        <button type="button" className="secondary" onClick={leave} disabled={signingOut}>
          退出当前账号
        </button>
      </div>
    </div>
  );
}

/**
 * Lets the page through once the session is known and, for a signed-in
 * user, once the back-end confirms the account may use this product.
 */
export function AccessGate({ children }: { children: ReactNode }) {
  useMirrorVersion();
  const [sync, setSync] = useState<SyncState>('running');
  const [state, setState] = useState<GateState>({ phase: 'waiting' });
  const checkSeq = useRef(0);
  const syncSeq = useRef(0);
  const mounted = useRef(true);

  // The first sync may wait on the back-end (a refresh); past the limit the
  // gate stops waiting and offers a retry, but the sync goes on, and when it
  // settles the gate goes on from there by itself.
  const runSync = useCallback(() => {
    const seq = ++syncSeq.current;
    setSync('running');
    const timer = window.setTimeout(() => {
      if (mounted.current && seq === syncSeq.current) setSync('timed-out');
    }, SYNC_WAIT_LIMIT_MS);
    void syncFromNative().finally(() => {
      window.clearTimeout(timer);
      if (mounted.current && seq === syncSeq.current) setSync('done');
    });
  }, []);

  useEffect(() => {
    mounted.current = true;
    let unlisten: (() => void) | undefined;
    runSync();
    void subscribeSessionEvents().then((off) => {
      if (!mounted.current) off();
      else unlisten = off;
    });
    return () => {
      mounted.current = false;
      unlisten?.();
    };
  }, [runSync]);

  const synced = sync === 'done';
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

  if (sync === 'timed-out') return <RefusedPanel reason={ACCESS_TIMEOUT} onRetry={runSync} />;
  if (!synced) return <WaitingPanel />;

  if (identity) {
    // A verdict reached for an earlier identity does not count for this one.
    if (state.phase === 'waiting' || state.identity !== identity) return <WaitingPanel />;
    if (state.phase === 'refused') return <RefusedPanel reason={state.reason} onRetry={() => check(identity, true)} />;
  }

  // Everything below is rebuilt for each identity, signed out included.
  return <SessionProvider key={identity ?? 'signed-out'}>{children}</SessionProvider>;
}
