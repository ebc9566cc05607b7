// Who is told when the session mirror changes: a record stored or cleared,
// a refusal remembered or forgotten, a sign-in put back.
const listeners = new Set<() => void>();

export function onMirrorChange(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function notifyMirrorListeners(): void {
  for (const listener of [...listeners]) listener();
}
