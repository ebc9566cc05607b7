// The built web console in a real browser (Debian's chromium), against the stub
// back-end on 127.0.0.1:4200 and the real native command table through the
// dovrin-invoke harness on real session files.
import { after, before, beforeEach, afterEach, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startStubBackend } from './stub-backend.mjs';
import { startConsoleServer } from './serve-console.mjs';
import { emitToPage, installHarnessBridge } from './harness-bridge.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../..');
const consoleDir = process.env.DOVRIN_CONSOLE_DIR ?? path.join(repo, 'apps/desktop/console');
const distDir = process.env.DOVRIN_CONSOLE_DIST ?? path.join(repo, 'apps/desktop/dist');
const harness = process.env.DOVRIN_INVOKE ?? path.join(repo, 'build/tests/dovrin-invoke');
const artifacts = process.env.DOVRIN_ARTIFACTS_DIR ?? path.join(repo, 'test-artifacts');
const chromiumPath = process.env.DOVRIN_CHROMIUM ?? '/usr/bin/chromium';
const { chromium } = createRequire(path.join(consoleDir, 'package.json'))('playwright-core');

const BROWSER_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];
const SESSION_COMMANDS = ['read_session_credential', 'write_session_credential', 'clear_session_credential'];
const ALICE = { company: 'acme', username: 'alice', password: 'alice-pw' };

let stub;
let site;
let work;
let runtimeDir;
let context;
let page;
let harnessLog;

const sessionFile = () => path.join(runtimeDir, 'dovrin-session.json');
const readStored = () => JSON.parse(fs.readFileSync(sessionFile(), 'utf8'));
const tokenSub = (token) => JSON.parse(Buffer.from(token.split('.')[1], 'base64url').toString()).sub;
const mirror = () => page.evaluate(() => JSON.parse(sessionStorage.getItem('dovrin_tokens') ?? 'null'));

async function waitFor(what, check, timeoutMs = 10_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function openConsole({ missing = [] } = {}) {
  const profile = fs.mkdtempSync(path.join(work, 'profile-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: BROWSER_FLAGS,
    viewport: { width: 1280, height: 800 },
  });
  harnessLog = await installHarnessBridge(context, {
    harness,
    env: { PATH: process.env.PATH, DOVRIN_SESSION_RUNTIME_DIR: runtimeDir, HOME: path.join(work, 'home') },
    missing,
  });
  page = context.pages()[0] ?? (await context.newPage());
}

async function signIn(credentials = ALICE) {
  await page.goto(`${site.url}/login`);
  await page.getByLabel('公司名称').fill(credentials.company);
  await page.getByLabel('用户名').fill(credentials.username);
  await page.getByLabel('密码').fill(credentials.password);
  await page.getByRole('button', { name: '登录', exact: true }).click();
  await page.waitForURL(`${site.url}/dashboard`);
  await page.getByRole('navigation', { name: '主导航' }).waitFor();
}

const reads = () => harnessLog.filter((c) => c.cmd === 'read_session_credential').length;
const focusWindow = () => page.evaluate(() => window.dispatchEvent(new Event('focus')));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Runs `action` and waits until the page has read the stored session `count` more times. */
async function afterReads(count, action) {
  const before = reads();
  await action();
  await waitFor(`${count} more reads of the stored session`, () => reads() >= before + count);
  // let the page act on what the last read answered
  await sleep(300);
}

/** Delivers both of the watcher's events, as the program does when another program changes the session. */
async function announceSessionChange(identity) {
  assert.ok((await emitToPage(page, 'dovrin-identity-changed', identity)) >= 1);
  await emitToPage(page, 'dovrin-session-changed');
}

async function screenshot(name) {
  fs.mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, name), fullPage: true });
}

function writeOtherProgramSession(tokens, updatedAt = Date.now()) {
  const session = {
    version: 1,
    accessToken: tokens.access_token,
    refreshToken: tokens.refresh_token,
    idToken: tokens.id_token,
    expiresAt: Date.now() + tokens.expires_in * 1000,
    orgId: tokens.org_id,
    userKey: `${tokenSub(tokens.access_token)}:${tokens.org_id}`,
    scopes: tokens.scopes,
    updatedAt,
    updatedBy: 'desktop',
  };
  const tmp = `${sessionFile()}.test-tmp`;
  fs.writeFileSync(tmp, JSON.stringify(session, null, 2));
  fs.renameSync(tmp, sessionFile());
}

/** Holds the session lock from another process (util-linux flock) until the returned function is called. */
async function holdSessionLock() {
  const holder = spawn('flock', ['-o', path.join(runtimeDir, 'dovrin-session.lock'), '-c', 'echo locked; exec sleep 120'], {
    detached: true,
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  await new Promise((resolve, reject) => {
    holder.stdout.once('data', resolve);
    holder.once('exit', () => reject(new Error('flock ended early')));
  });
  return () => process.kill(-holder.pid, 'SIGTERM');
}

describe('web console in a browser with the native command table', () => {
  before(async () => {
    assert.ok(fs.existsSync(harness), `the dovrin-invoke harness is missing at ${harness}; build the project first`);
    assert.ok(fs.existsSync(path.join(distDir, 'index.html')), `the console is not built at ${distDir}`);
    site = await startConsoleServer({ distDir });
    stub = await startStubBackend({ port: 4200, origins: [site.url] });
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'dovrin-console-e2e-'));
  });

  after(async () => {
    await stub?.close();
    await site?.close();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  beforeEach(() => {
    runtimeDir = fs.mkdtempSync(path.join(work, 'runtime-'));
    stub.requests.length = 0;
    stub.setExpiresIn(3600);
  });

  afterEach(async () => {
    await context?.close();
    context = undefined;
  });

  it('signs in and stores a session under its identity and host', async () => {
    await openConsole();
    await page.goto(`${site.url}/`);
    await page.waitForURL(`${site.url}/login`);
    await page.getByLabel('公司名称').waitFor();
    await screenshot('console-login.png');

    await signIn();
    const stored = readStored();
    const sub = tokenSub(stored.accessToken);
    assert.equal(sub, 'user-alice');
    assert.equal(stored.userKey, `${sub}:org-acme`);
    assert.equal(stored.updatedBy, 'localhost');
    assert.equal(stored.orgId, 'org-acme');
    assert.deepEqual((await mirror()).accessToken, stored.accessToken);

    const login = stub.calls('/auth/headless-login')[0];
    assert.deepEqual(login.body, { company: 'acme', username: 'alice', password: 'alice-pw', product: 'pontal' });
    const accessCheck = stub.calls('/platform/products/pontal/access').at(-1);
    assert.equal(accessCheck.authorization, `Bearer ${stored.accessToken}`);
    assert.equal(accessCheck.enterpriseId, 'org-acme');
    const train = await waitFor('the release train request', () => stub.calls('/platform/release-train/current').at(-1));
    assert.equal(train.query.channel, 'stable');
    await page.getByText('可升级').waitFor();
    await screenshot('console-signed-in.png');
  });

  it("takes over another program's session of another identity after the watcher's event", async () => {
    await openConsole();
    await signIn();
    const bob = stub.issue('acme', 'bob');
    writeOtherProgramSession(bob);
    stub.requests.length = 0;
    assert.ok((await emitToPage(page, 'dovrin-identity-changed', `user-bob:org-acme`)) >= 1);
    await emitToPage(page, 'dovrin-session-changed');

    await waitFor('the mirror to hold the other session', async () => (await mirror())?.accessToken === bob.access_token);
    assert.equal(await page.evaluate(() => localStorage.getItem('session_user_key')), 'user-bob:org-acme');
    await waitFor('a back-end call with the new bearer token', () =>
      stub.calls().some((r) => r.authorization === `Bearer ${bob.access_token}`),
    );
    // bob's scopes show the profile group, not alice's code group
    await page.locator('[data-group="cdp"]').waitFor();
    assert.equal(await page.locator('[data-group="code"]').count(), 0);
    // nothing names bob locally, so the top bar falls back to his token's subject
    await page.locator('.avatar-name', { hasText: 'user-bob' }).waitFor({ timeout: 10_000 });
  });

  it('goes to the sign-in page after another program logs out', async () => {
    await openConsole();
    await signIn();
    fs.writeFileSync(path.join(runtimeDir, 'dovrin-session.logout'), String(Date.now()));
    fs.rmSync(sessionFile());
    await emitToPage(page, 'dovrin-identity-changed', null);
    await emitToPage(page, 'dovrin-session-changed');
    await page.waitForURL(`${site.url}/login`);
    assert.equal(await mirror(), null);
    assert.equal(fs.existsSync(sessionFile()), false, 'the console must not write the session back after a logout');
  });

  it('writes its session back when the file vanished without a logout', async () => {
    await openConsole();
    await signIn();
    const mine = readStored();
    fs.rmSync(sessionFile());
    await emitToPage(page, 'dovrin-session-changed');
    const guarded = await waitFor('the guarded write', () =>
      harnessLog.find((c) => c.cmd === 'write_session_credential' && c.args.expectedSession),
    );
    assert.ok(guarded.ok, guarded.error);
    assert.deepEqual(guarded.args.expectedSession, { accessToken: null, refreshToken: null, userKey: null, updatedAt: null });
    const restored = readStored();
    assert.equal(restored.accessToken, mine.accessToken);
    assert.equal(restored.userKey, mine.userKey);
    assert.equal(page.url(), `${site.url}/dashboard`);
  });

  it('stays signed in when sign-out meets a held session lock', { timeout: 90_000 }, async () => {
    await openConsole();
    await signIn();
    const release = await holdSessionLock();
    try {
      await page.locator('.avatar-button').click();
      await page.getByRole('menuitem', { name: '退出登录' }).click();
      await page.getByText('退出失败，请重试: session lock busy').waitFor({ timeout: 40_000 });
      const toast = await page.locator('.toast').boundingBox();
      const avatar = await page.locator('.avatar-button').boundingBox();
      const apart =
        toast.x >= avatar.x + avatar.width ||
        avatar.x >= toast.x + toast.width ||
        toast.y >= avatar.y + avatar.height ||
        avatar.y >= toast.y + toast.height;
      assert.ok(apart, `the toast ${JSON.stringify(toast)} covers the avatar ${JSON.stringify(avatar)}`);
    } finally {
      release();
    }
    const clears = harnessLog.filter((c) => c.cmd === 'clear_session_credential');
    assert.equal(clears.length, 3);
    assert.equal(page.url(), `${site.url}/dashboard`);
    assert.ok(fs.existsSync(sessionFile()));
    assert.ok((await mirror())?.accessToken);
    assert.equal(stub.calls('/auth/logout').length, 0);
  });

  it('waits at the gate while its write-back meets a held lock, then opens the page', { timeout: 90_000 }, async () => {
    await openConsole();
    await signIn();
    const mine = readStored();
    fs.rmSync(sessionFile()); // no logout marker: the console writes its session back
    const holding = await holdSessionLock();
    let held = true;
    const release = () => {
      if (held) holding();
      held = false;
    };
    const released = setTimeout(release, 10_600);
    const writesBefore = harnessLog.filter((c) => c.cmd === 'write_session_credential').length;
    stub.requests.length = 0;
    try {
      const started = Date.now();
      const reload = page.reload();
      // Never the access check's time-out while the first sync still writes back,
      // and not after it either: the check itself answers at once.
      const timedOut = page.getByText('应用授权验证超时，请重试。');
      while (Date.now() - started < 16_000) {
        assert.equal(await timedOut.count(), 0, `the time-out panel showed ${Date.now() - started} ms after the reload`);
        await sleep(250);
      }
      await reload;
      await page.getByRole('navigation', { name: '主导航' }).waitFor({ timeout: 10_000 });
      await sleep(2_000);
      assert.equal(await timedOut.count(), 0);
    } finally {
      clearTimeout(released);
      release();
    }
    const writes = harnessLog.filter((c) => c.cmd === 'write_session_credential').slice(writesBefore);
    assert.deepEqual(
      writes.map((c) => (c.ok ? 'ok' : c.error)),
      ['session lock busy', 'session lock busy', 'ok'],
    );
    assert.deepEqual(writes[2].args.expectedSession, { accessToken: null, refreshToken: null, userKey: null, updatedAt: null });
    assert.equal(readStored().accessToken, mine.accessToken);
    assert.ok(stub.calls('/platform/products/pontal/access').length >= 1, 'the access check ran once the sync had settled');
    assert.equal(page.url(), `${site.url}/dashboard`);
  });

  it('reports a failed sign-in and keeps nothing when the session cannot be stored', { timeout: 90_000 }, async () => {
    await openConsole();
    await page.goto(`${site.url}/login`);
    const release = await holdSessionLock();
    try {
      await page.getByLabel('公司名称').fill(ALICE.company);
      await page.getByLabel('用户名').fill(ALICE.username);
      await page.getByLabel('密码').fill(ALICE.password);
      await page.getByRole('button', { name: '登录', exact: true }).click();
      await page.getByRole('alert').filter({ hasText: '登录失败,请重试' }).waitFor({ timeout: 40_000 });
    } finally {
      release();
    }
    assert.equal(page.url(), `${site.url}/login`);
    assert.equal(await mirror(), null);
    assert.equal(await page.evaluate(() => localStorage.getItem('refresh_token')), null);
    assert.equal(fs.existsSync(sessionFile()), false);
    assert.equal(harnessLog.filter((c) => c.cmd === 'write_session_credential').length, 3);
    assert.equal(await page.getByLabel('公司名称').inputValue(), 'acme');
  });

  it('stays signed out with the expiry notice once the back-end refused the refresh token', async () => {
    stub.setExpiresIn(60); // within the keep-alive's renewal window from the start
    await openConsole();
    await signIn();
    const storedBefore = fs.readFileSync(sessionFile(), 'utf8');
    stub.revokeRefreshTokens();
    stub.requests.length = 0;

    await focusWindow();
    await page.waitForURL(`${site.url}/login`, { timeout: 10_000 });
    await page.getByText('会话已过期，请重新登录').waitFor({ timeout: 10_000 });
    // Later ticks find the same dead session in the store and leave it there.
    for (let i = 0; i < 3; i += 1) await afterReads(1, focusWindow);
    assert.equal(await mirror(), null);
    assert.equal(stub.calls('/auth/refresh').length, 1);
    assert.equal(fs.readFileSync(sessionFile(), 'utf8'), storedBefore, 'the stored session belongs to the other programs too');

    await page.goto(`${site.url}/dashboard`);
    await page.waitForURL(`${site.url}/login`, { timeout: 10_000 });
    await page.getByText('会话已过期，请重新登录').waitFor({ timeout: 10_000 });
    assert.equal(await mirror(), null);
    assert.equal(stub.calls('/auth/refresh').length, 1);

    // Another program signs in anew: that session is taken over and the form gives way.
    const fresh = stub.issue('acme', 'alice');
    writeOtherProgramSession(fresh);
    await announceSessionChange('user-alice:org-acme');
    await page.waitForURL(`${site.url}/dashboard`, { timeout: 10_000 });
    await page.getByRole('navigation', { name: '主导航' }).waitFor({ timeout: 10_000 });
    assert.equal((await mirror())?.refreshToken, fresh.refresh_token);
  });

  it('leaves the sign-in page when another program signs in', async () => {
    await openConsole();
    await page.goto(`${site.url}/login`);
    await page.getByLabel('公司名称').waitFor();
    const bob = stub.issue('acme', 'bob');
    writeOtherProgramSession(bob);
    await announceSessionChange('user-bob:org-acme');
    await page.waitForURL(`${site.url}/dashboard`, { timeout: 10_000 });
    await page.getByRole('navigation', { name: '主导航' }).waitFor({ timeout: 10_000 });
    assert.equal((await mirror())?.accessToken, bob.access_token);
  });

  it("signs in while another program's logout is still marked and a sync runs meanwhile", async () => {
    fs.writeFileSync(path.join(runtimeDir, 'dovrin-session.logout'), String(Date.now()));
    await openConsole();
    await page.goto(`${site.url}/login`);
    await page.getByLabel('公司名称').fill(ALICE.company);
    await page.getByLabel('用户名').fill(ALICE.username);
    await page.getByLabel('密码').fill(ALICE.password);
    const held = stub.hold('/auth/headless-login');
    try {
      await page.getByRole('button', { name: '登录', exact: true }).click();
      await held.arrived;
      // both subscribers sync, read the logout view and clear a mirror that is already empty
      await afterReads(2, () => emitToPage(page, 'dovrin-session-changed'));
    } finally {
      held.release();
    }
    await page.waitForURL(`${site.url}/dashboard`, { timeout: 10_000 });
    assert.equal(readStored().userKey, 'user-alice:org-acme');
    assert.equal(await page.getByText('session changed').count(), 0);
  });

  it('loads the sign-in page anew when a sync ran while the back-end answered the sign-out', async () => {
    await openConsole();
    await signIn();
    await page.evaluate(() => {
      window.__loadedBeforeSignOut = true;
    });
    const held = stub.hold('/auth/logout');
    try {
      await page.locator('.avatar-button').click();
      await page.getByRole('menuitem', { name: '退出登录' }).click();
      await held.arrived;
      await afterReads(2, () => emitToPage(page, 'dovrin-session-changed'));
    } finally {
      held.release();
    }
    await waitFor('the window to load anew', async () => {
      try {
        return (await page.evaluate(() => window.__loadedBeforeSignOut)) !== true;
      } catch {
        return false; // the old document is going away
      }
    });
    await page.waitForURL(`${site.url}/login`, { timeout: 10_000 });
    assert.equal(fs.existsSync(path.join(runtimeDir, 'dovrin-session.logout')), true);
  });

  it('signs in and out like a plain browser when the program lacks the session commands', async () => {
    await openConsole({ missing: SESSION_COMMANDS });
    await signIn();
    assert.equal(fs.existsSync(sessionFile()), false);
    assert.ok((await mirror())?.accessToken);
    await page.locator('.avatar-button').click();
    await page.getByRole('menuitem', { name: '退出登录' }).click();
    await page.waitForURL(`${site.url}/login`);
    assert.equal(await mirror(), null);
    assert.equal(await page.evaluate(() => localStorage.getItem('refresh_token')), null);
    assert.equal(stub.calls('/auth/logout').length, 1);
    assert.ok(harnessLog.length > 0 && harnessLog.every((c) => c.refused), 'no session command may reach the command table');
    // The console did ask the program, and took each refusal as "no session kept".
    const asked = (cmd) => harnessLog.filter((c) => c.cmd === cmd).length;
    assert.equal(asked('write_session_credential'), 1);
    assert.equal(asked('clear_session_credential'), 1);
    assert.ok(asked('read_session_credential') >= 1);
  });

  it("shows the assistant's start failure for the missing runtime commands", async () => {
    await openConsole();
    await signIn();
    await page.goto(`${site.url}/agent`);
    await page.getByRole('heading', { name: 'AI 助手启动失败' }).waitFor();
    await page.getByText('Command get_velmora_status not found').waitFor();
    await page.getByText('💡 manifest 端点未注册或无可用版本').waitFor();
    await screenshot('console-agent-failure.png');
    await page.getByRole('button', { name: '重试' }).click();
    await page.getByText('Command start_velmora_runtime not found').waitFor();
    assert.deepEqual(
      harnessLog.filter((c) => c.cmd.includes('velmora')).map((c) => [c.cmd, c.error]),
      [
        ['get_velmora_status', 'Command get_velmora_status not found'],
        ['start_velmora_runtime', 'Command start_velmora_runtime not found'],
      ],
    );
  });
});
