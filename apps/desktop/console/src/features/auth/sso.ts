import { API_BASE } from '@/lib/api-client';

export const SSO_PROVIDERS = [
  { id: 'feishu', label: '飞书' },
  { id: 'dingtalk', label: '钉钉' },
  { id: 'wecom', label: '企业微信' },
] as const;

export type SsoProvider = (typeof SSO_PROVIDERS)[number]['id'];

/** Where the window goes to sign in through a messaging platform; the back-end sends it back to `origin`. */
export function ssoAuthorizeUrl(provider: SsoProvider, company: string, origin: string): string {
  const url = new URL(`${API_BASE}/auth/sso/${provider}/authorize`);
  url.searchParams.set('returnTo', origin);
  url.searchParams.set('slug', company);
  return url.toString();
}
