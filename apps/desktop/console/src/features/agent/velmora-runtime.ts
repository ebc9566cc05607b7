// The assistant's runtime is hosted by a separate local program; these are the
// calls the page makes to it through the desktop bridge.
import { API_BASE } from '@/lib/api-client';
import { inDesktopProgram, invokeNative, listenNative, type Unlisten } from '@/lib/native-bridge';

export interface VelmoraStatus {
  status?: string;
  [key: string]: unknown;
}

export interface DownloadProgress {
  phase?: string;
  downloaded?: number;
  total?: number;
}

export const getVelmoraStatus = () => invokeNative<VelmoraStatus>('get_velmora_status');

export const startVelmoraRuntime = (jwt: string, enterpriseId: string | null) =>
  invokeNative<VelmoraStatus>('start_velmora_runtime', { jwt, coreBaseUrl: API_BASE, enterpriseId });

export const getVelmoraEndpoint = () => invokeNative<unknown>('get_velmora_endpoint');

/** Listens to the runtime's download progress and restarts; nothing outside the program. */
export async function listenVelmora(
  onProgress: (progress: DownloadProgress) => void,
  onRestarted: () => void,
): Promise<Unlisten> {
  if (!inDesktopProgram()) return () => undefined;
  const offs: Unlisten[] = [];
  try {
    offs.push(await listenNative('velmora-download-progress', (p) => onProgress((p ?? {}) as DownloadProgress)));
    offs.push(await listenNative('velmora-restarted', onRestarted));
  } catch {
    // Without the events the page still works; it just shows no progress.
  }
  return () => offs.forEach((off) => off());
}
