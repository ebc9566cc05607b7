import { useEffect, type ReactNode } from 'react';
import { startKeepAlive } from './keep-alive';
import { subscribeSessionEvents, syncFromNative } from './session-sync';

/**
 * Keeps the session alive for one identity: the part of the page below the
 * access gate is rebuilt, and this with it, whenever the identity changes.
 */
export function SessionProvider({ children }: { children: ReactNode }) {
  useEffect(() => {
    let disposed = false;
    let unlisten: (() => void) | undefined;
    void syncFromNative();
    void subscribeSessionEvents().then((off) => {
      if (disposed) off();
      else unlisten = off;
    });
    const stopKeepAlive = startKeepAlive();
    return () => {
      disposed = true;
      unlisten?.();
      stopKeepAlive();
    };
  }, []);
  return <>{children}</>;
}
