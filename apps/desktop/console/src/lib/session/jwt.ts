/** The payload of a JWT-shaped token, or null when it cannot be decoded. */
export function decodeTokenPayload(token: string | null | undefined): Record<string, unknown> | null {
  if (!token) return null;
  const part = token.split('.')[1];
  if (!part) return null;
  try {
    const b64 = part.replace(/-/g, '+').replace(/_/g, '/').padEnd(Math.ceil(part.length / 4) * 4, '=');
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const payload: unknown = JSON.parse(new TextDecoder().decode(bytes));
    return payload && typeof payload === 'object' && !Array.isArray(payload) ? (payload as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

/** The "sub" claim, empty when the token has none. */
export function tokenSubject(token: string | null | undefined): string {
  const sub = decodeTokenPayload(token)?.sub;
  return typeof sub === 'string' ? sub : sub == null ? '' : String(sub);
}
