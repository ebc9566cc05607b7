import { BACKEND_CALL_LIMIT_MS, apiFetch, readJson } from '@/lib/api-client';
import { PRODUCT_ID } from '@/lib/product';

export const ACCESS_TIMEOUT_MS = BACKEND_CALL_LIMIT_MS;
export const ACCESS_TIMEOUT = '应用授权验证超时，请重试。';
export const ACCESS_FORBIDDEN = '当前账号未获授权使用此应用，请联系管理员单独授权。';
export const ACCESS_UNAVAILABLE = '暂时无法验证应用授权，请重试。';
export const ACCESS_INVALID = '应用授权验证失败，请重试。';

/** Asks the back-end whether the signed-in account was granted this product: null when it was, else the reason. */
export async function checkProductAccess(timeoutMs = ACCESS_TIMEOUT_MS): Promise<string | null> {
  const abort = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    abort.abort();
  }, timeoutMs);
  try {
    const response = await apiFetch(`/platform/products/${PRODUCT_ID}/access`, { signal: abort.signal });
    if (response.status === 403) return ACCESS_FORBIDDEN;
    if (!response.ok) return ACCESS_UNAVAILABLE;
    const reply = (await readJson(response)) as { productId?: unknown; authorized?: unknown } | null;
    // The limit covers the body too: a reply cut off by it is a time-out, not a bad verdict.
    if (timedOut) return ACCESS_TIMEOUT;
    if (reply?.productId !== PRODUCT_ID || reply?.authorized !== true) return ACCESS_INVALID;
    return null;
  } catch {
    return timedOut ? ACCESS_TIMEOUT : ACCESS_UNAVAILABLE;
  } finally {
    clearTimeout(timer);
  }
}
