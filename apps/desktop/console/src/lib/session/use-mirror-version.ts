import { useSyncExternalStore } from 'react';
import { onMirrorChange } from './mirror-changes';
import { sessionGeneration } from './session-mirror';

/** Re-renders the caller whenever the session mirror is stored or cleared. */
export function useMirrorVersion(): number {
  return useSyncExternalStore(
    (listener) => onMirrorChange(listener),
    () => sessionGeneration(),
  );
}
