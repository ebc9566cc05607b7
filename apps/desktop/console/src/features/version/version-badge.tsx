import { useEffect, useState } from 'react';
import { apiFetch, readJson } from '@/lib/api-client';
import { programVersion } from '@/lib/native-bridge';
import { readMirrorRecord } from '@/lib/session/session-mirror';
import { upgradeBadge, type UpgradeBadge } from './version-compare';

const CHECK_EVERY_MS = 6 * 60 * 60 * 1000;
export const UPGRADE_LINK = 'dovrin-launcher://product/pontal?action=upgrade';

async function currentBadge(): Promise<UpgradeBadge> {
  if (!readMirrorRecord()?.accessToken) return null;
  const [response, version] = await Promise.all([
    apiFetch('/platform/release-train/current', { query: { channel: 'stable' } }),
    programVersion(),
  ]);
  if (!response.ok) return null;
  return upgradeBadge(version, await readJson(response));
}

/** Tells the user when the launcher has a newer program; shows nothing on any failure. */
export function VersionBadge() {
  const [badge, setBadge] = useState<UpgradeBadge>(null);
  useEffect(() => {
    let live = true;
    const run = () =>
      currentBadge().then(
        (b) => live && setBadge(b),
        () => live && setBadge(null),
      );
    void run();
    const timer = window.setInterval(run, CHECK_EVERY_MS);
    return () => {
      live = false;
      window.clearInterval(timer);
    };
  }, []);
  if (!badge) return null;
  return (
    <a className={`version-badge ${badge === '升级必需' ? 'forced' : ''}`} href={UPGRADE_LINK}>
      {badge}
    </a>
  );
}
