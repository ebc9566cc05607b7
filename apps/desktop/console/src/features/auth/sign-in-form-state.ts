// The sign-in form's values and outcome live outside the component: storing
// the new session changes the identity, which rebuilds the whole page below
// the access gate, the form included, while the sign-in is still running.
import { useSyncExternalStore } from 'react';

export interface SignInFormState {
  company: string;
  username: string;
  busy: boolean;
  error: string | null;
}

let state: SignInFormState = { company: '', username: '', busy: false, error: null };
const listeners = new Set<() => void>();

export function updateSignInForm(patch: Partial<SignInFormState>): void {
  state = { ...state, ...patch };
  for (const listener of [...listeners]) listener();
}

export function useSignInForm(): SignInFormState {
  return useSyncExternalStore(
    (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    () => state,
  );
}
