// A stand-in for the platform back-end: the routes the web console's session
// and version badge use, on loopback only, recording every request it gets.
//
//   node stub-backend.mjs [--port 4200] [--origin http://localhost:5173 ...]
import http from 'node:http';
import crypto from 'node:crypto';

const API = '/api/v1';

const b64url = (value) => Buffer.from(JSON.stringify(value)).toString('base64url');

/** Default accounts: company → user name → account. */
export const DEFAULT_ACCOUNTS = {
  acme: {
    alice: {
      password: 'alice-pw',
      sub: 'user-alice',
      orgId: 'org-acme',
      scopes: ['launcher:pontal:read', 'pontal:code:read', 'pontal:agent:act', 'pontal:openplatform:manage'],
    },
    bob: {
      password: 'bob-pw',
      sub: 'user-bob',
      orgId: 'org-acme',
      scopes: ['launcher:pontal:read', 'pontal:profile:read'],
    },
    eve: { password: 'eve-pw', sub: 'user-eve', orgId: 'org-acme', scopes: ['pontal:code:read'] },
  },
};

const DEFAULT_RELEASE_TRAIN = {
  channel: 'stable',
  components: [
    { component: 'pontal', componentType: 'service', version: '9.0.0' },
    { component: 'pontal', componentType: 'desktop', version: '0.2.0', minVersion: '0.1.0', enforcement: 'optional' },
  ],
};

function readBody(req, limit = 1 << 20) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > limit) {
        reject(new Error('body too large'));
        req.destroy();
      } else chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

export async function startStubBackend({
  port = 4200,
  host = '127.0.0.1',
  origins = [],
  accounts = DEFAULT_ACCOUNTS,
  expiresIn = 3600,
} = {}) {
  if (host !== '127.0.0.1' && host !== '::1' && host !== 'localhost') throw new Error('the stub back-end serves loopback only');
  const requests = [];
  const refreshTokens = new Map();
  let access = { status: 200, body: { productId: 'pontal', authorized: true } };
  let releaseTrain = { status: 200, body: DEFAULT_RELEASE_TRAIN };
  let serial = 0;
  // Routes whose replies wait until the test lets them go: path → hold.
  const holds = new Map();

  /** Issues a token pair for an account, as sign-in and refresh do. */
  function issue(account) {
    serial += 1;
    const accessToken = [
      b64url({ alg: 'HS256', typ: 'JWT' }),
      b64url({ sub: account.sub, org_id: account.orgId, scopes: account.scopes, iat: Math.floor(Date.now() / 1000), jti: `t${serial}` }),
      crypto.randomBytes(16).toString('base64url'),
    ].join('.');
    const refreshToken = `rt-${serial}-${crypto.randomBytes(12).toString('hex')}`;
    refreshTokens.set(refreshToken, account);
    return {
      access_token: accessToken,
      refresh_token: refreshToken,
      id_token: `id-${serial}`,
      expires_in: expiresIn,
      org_id: account.orgId,
      scopes: account.scopes,
    };
  }

  function cors(req, res) {
    const origin = req.headers.origin;
    if (origin && origins.includes(origin)) {
      res.setHeader('Access-Control-Allow-Origin', origin);
      res.setHeader('Access-Control-Allow-Credentials', 'true');
      res.setHeader('Vary', 'Origin');
    }
  }

  function send(res, status, body) {
    res.statusCode = status;
    if (body === undefined) return res.end();
    res.setHeader('Content-Type', 'application/json; charset=utf-8');
    res.end(JSON.stringify(body));
  }

  async function route(req, res, url, body) {
    const key = `${req.method} ${url.pathname.slice(API.length)}`;
    const hold = holds.get(url.pathname.slice(API.length));
    if (hold) {
      hold.arrived();
      await hold.released;
    }
    switch (key) {
      case 'POST /auth/headless-login': {
        const account = accounts[body?.company]?.[body?.username];
        if (!account || account.password !== body?.password || body?.product !== 'pontal') {
          return send(res, 401, { message: '公司名称、用户名或密码错误' });
        }
        res.setHeader('Set-Cookie', `dovrin_sid=${crypto.randomBytes(8).toString('hex')}; Path=/; HttpOnly`);
        return send(res, 200, issue(account));
      }
      case 'POST /auth/refresh': {
        const account = refreshTokens.get(body?.refreshToken);
        if (!account || account.orgId !== body?.organizationId) return send(res, 401, { message: 'invalid refresh token' });
        refreshTokens.delete(body.refreshToken);
        return send(res, 200, issue(account));
      }
      case 'POST /auth/logout':
        res.setHeader('Set-Cookie', 'dovrin_sid=; Path=/; Max-Age=0');
        return send(res, 200, { ok: true });
      case 'GET /platform/products/pontal/access':
        return send(res, access.status, access.body);
      case 'GET /platform/release-train/current':
        if (url.searchParams.get('channel') !== 'stable') return send(res, 400, { message: 'unknown channel' });
        return send(res, releaseTrain.status, releaseTrain.body);
      default:
        return send(res, 404, { message: `no route ${key}` });
    }
  }

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://stub');
    let text = '';
    try {
      text = await readBody(req);
    } catch {
      return send(res, 413, { message: 'body too large' });
    }
    let body = null;
    if (text) {
      try {
        body = JSON.parse(text);
      } catch {
        body = text;
      }
    }
    requests.push({
      method: req.method,
      path: url.pathname,
      query: Object.fromEntries(url.searchParams),
      authorization: req.headers.authorization ?? null,
      enterpriseId: req.headers['x-enterprise-id'] ?? null,
      origin: req.headers.origin ?? null,
      body,
    });
    cors(req, res);
    if (req.method === 'OPTIONS') {
      res.setHeader('Access-Control-Allow-Methods', 'GET, POST, PUT, PATCH, DELETE, OPTIONS');
      res.setHeader('Access-Control-Allow-Headers', 'Authorization, Content-Type, X-Enterprise-Id, Accept');
      res.setHeader('Access-Control-Max-Age', '600');
      return send(res, 204);
    }
    if (!url.pathname.startsWith(`${API}/`)) return send(res, 404, { message: 'not found' });
    try {
      await route(req, res, url, body);
    } catch (error) {
      send(res, 500, { message: String(error) });
    }
  });

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, resolve);
  });

  return {
    url: `http://${host}:${server.address().port}${API}`,
    requests,
    issue: (company, username) => issue(accounts[company][username]),
    setAccess: (status, body) => (access = { status, body }),
    /** Lifetime in seconds of the tokens issued from now on. */
    setExpiresIn: (seconds) => (expiresIn = seconds),
    /** Forgets every refresh token issued so far: each later refresh with one answers 401. */
    revokeRefreshTokens: () => refreshTokens.clear(),
    /**
     * Holds the replies to `path` (below the API base) until `release()`;
     * `arrived` resolves when the first such request is in.
     */
    hold(path) {
      let arrived;
      let release;
      const hold = {
        arrived: () => arrived(),
        released: new Promise((resolve) => (release = resolve)),
      };
      hold.release = () => release();
      const arrival = new Promise((resolve) => (arrived = resolve));
      holds.set(path, hold);
      return {
        arrived: arrival,
        release: () => {
          holds.delete(path);
          release();
        },
      };
    },
    setReleaseTrain: (status, body) => (releaseTrain = { status, body }),
    /** Requests other than CORS preflights, optionally only those to `path` below the API base. */
    calls: (path) => requests.filter((r) => r.method !== 'OPTIONS' && (!path || r.path === API + path)),
    close: () => {
      for (const hold of holds.values()) hold.release();
      holds.clear();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const args = process.argv.slice(2);
  const origins = [];
  let port = 4200;
  for (let i = 0; i < args.length; i += 1) {
    if (args[i] === '--port') port = Number(args[++i]);
    else if (args[i] === '--origin') origins.push(args[++i]);
  }
  const stub = await startStubBackend({ port, origins });
  console.log(`stub back-end on ${stub.url}`);
}
