import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFetch } from '@/testing/fakes';
import { ACCESS_TIMEOUT_MS, checkProductAccess } from './product-access';

afterEach(() => {
  vi.useRealTimers();
});

describe('product access check', () => {
  it.each([
    ['granted', { status: 200, body: { productId: 'pontal', authorized: true } }, null],
    ['403', { status: 403, body: {} }, '当前账号未获授权使用此应用，请联系管理员单独授权。'],
    ['500', { status: 500 }, '暂时无法验证应用授权，请重试。'],
    ['401', { status: 401 }, '暂时无法验证应用授权，请重试。'],
    ['another product', { status: 200, body: { productId: 'other', authorized: true } }, '应用授权验证失败，请重试。'],
    ['authorized not true', { status: 200, body: { productId: 'pontal', authorized: 'yes' } }, '应用授权验证失败，请重试。'],
    ['no JSON', { status: 200 }, '应用授权验证失败，请重试。'],
  ])('%s', async (_name, reply, reason) => {
    const requests = installFetch(() => reply);
    await expect(checkProductAccess()).resolves.toBe(reason);
    expect(requests[0].key).toBe('GET /platform/products/pontal/access');
  });

  it('gives up after 10 seconds', async () => {
    vi.useFakeTimers();
    vi.stubGlobal(
      'fetch',
      vi.fn(
        (_url: string, init: RequestInit) =>
          new Promise((_resolve, reject) => init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')))),
      ),
    );
    const result = checkProductAccess();
    await vi.advanceTimersByTimeAsync(ACCESS_TIMEOUT_MS - 1);
    let settled = false;
    void result.then(() => (settled = true));
    await Promise.resolve();
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await expect(result).resolves.toBe('应用授权验证超时，请重试。');
  });

  it("gives up after 10 seconds when the reply's body stalls", async () => {
    vi.useFakeTimers();
    vi.stubGlobal(
      'fetch',
      vi.fn(async (_url: string, init: RequestInit) => {
        const body = new ReadableStream({
          start(controller) {
            init.signal?.addEventListener('abort', () => controller.error(new DOMException('aborted', 'AbortError')));
          },
        });
        return new Response(body, { status: 200 });
      }),
    );
    const result = checkProductAccess();
    await vi.advanceTimersByTimeAsync(ACCESS_TIMEOUT_MS);
    await expect(result).resolves.toBe('应用授权验证超时，请重试。');
  });
});
