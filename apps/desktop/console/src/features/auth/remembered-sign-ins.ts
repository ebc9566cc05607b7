// Company and user names that signed in on this machine, newest first.
// Passwords are never kept.
const KEY = 'dovrin_remembered_sign_ins';
const MAX_ENTRIES = 5;

export interface RememberedSignIn {
  company: string;
  username: string;
}

export function rememberedSignIns(): RememberedSignIn[] {
  try {
    const list: unknown = JSON.parse(localStorage.getItem(KEY) ?? '[]');
    if (!Array.isArray(list)) return [];
    return list.filter(
      (e): e is RememberedSignIn => !!e && typeof e.company === 'string' && typeof e.username === 'string',
    );
  } catch {
    return [];
  }
}

export function rememberSignIn(entry: RememberedSignIn): void {
  const rest = rememberedSignIns().filter((e) => e.company !== entry.company || e.username !== entry.username);
  localStorage.setItem(KEY, JSON.stringify([{ company: entry.company, username: entry.username }, ...rest].slice(0, MAX_ENTRIES)));
}

export function forgetSignIn(entry: RememberedSignIn): void {
  localStorage.setItem(
    KEY,
    JSON.stringify(rememberedSignIns().filter((e) => e.company !== entry.company || e.username !== entry.username)),
  );
}
