import { refreshSession } from './token-refresh';
import { syncFromNative } from './session-sync';
import { readMirrorRecord } from '@/lib/session/session-mirror';

export const KEEP_ALIVE_INTERVAL_MS = 60_000;
const EXPIRED_GRACE_MS = 30_000;
const RENEW_WITHIN_MS = 300_000;

/** One look at the session: take it over when missing, renew it when it is about to expire. */
export function keepAliveTick(now = Date.now()): void {
  const record = readMirrorRecord();
  if (!record || !(record.expiresAt >= now - EXPIRED_GRACE_MS)) {
    void syncFromNative();
    return;
  }
  if (record.expiresAt - now <= RENEW_WITHIN_MS) refreshSession().catch(() => undefined);
}

/** Runs the tick every minute, on focus, when the network returns and when the page shows again. */
export function startKeepAlive(): () => void {
  const onVisible = () => {
    if (document.visibilityState === 'visible') keepAliveTick();
  };
  const tick = () => keepAliveTick();
  const timer = window.setInterval(tick, KEEP_ALIVE_INTERVAL_MS);
  window.addEventListener('focus', tick);
  window.addEventListener('online', tick);
  document.addEventListener('visibilitychange', onVisible);
  return () => {
    window.clearInterval(timer);
    window.removeEventListener('focus', tick);
    window.removeEventListener('online', tick);
    document.removeEventListener('visibilitychange', onVisible);
  };
}
