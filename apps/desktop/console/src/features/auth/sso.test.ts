import { describe, expect, it } from 'vitest';
import { ssoAuthorizeUrl } from './sso';

describe('messaging-platform sign-in', () => {
  it('sends the window to the back-end with the way back and the company', () => {
    const url = new URL(ssoAuthorizeUrl('wecom', 'acme & co', 'dovrin://localhost'));
    expect(url.origin + url.pathname).toBe('http://127.0.0.1:4200/api/v1/auth/sso/wecom/authorize');
    expect(url.searchParams.get('returnTo')).toBe('dovrin://localhost');
    expect(url.searchParams.get('slug')).toBe('acme & co');
  });
});
