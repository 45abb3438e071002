// Starts the real desktop program from its own temporary folder (it keeps its data, logs and secret
// beside itself) and stops it by its process id.
import { spawn } from 'node:child_process';
import { copyFile, mkdtemp, readdir, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

const HERE = fileURLToPath(new URL('.', import.meta.url));

/** The program path from the test runner, else the default build folder. */
export const PROGRAM_PATH = process.env.NORLA_E2E_PROGRAM ?? resolve(HERE, '../../build/morvel-desktop');

/** Where screenshots go; the test runner points it into the build folder. */
export const ARTIFACTS_DIR = process.env.NORLA_E2E_ARTIFACTS ?? resolve(HERE, '../e2e-artifacts');

const READY_MESSAGE = 'local HTTP server for desktop';

async function readLogs(dir) {
  const logs = join(dir, 'logs');
  let names = [];
  try {
    names = await readdir(logs);
  } catch {
    return '';
  }
  const parts = await Promise.all(names.map((n) => readFile(join(logs, n), 'utf8').catch(() => '')));
  return parts.join('\n');
}

function urlFromLogs(text) {
  for (const line of text.split('\n')) {
    if (!line.includes(READY_MESSAGE)) continue;
    try {
      const j = JSON.parse(line);
      if (j.message === READY_MESSAGE && typeof j.url === 'string') return j.url;
    } catch {
      // A line still being written; the next round reads it whole.
    }
  }
  return '';
}

// Copies of the program are written and started one at a time in this process: started while another
// copy is being written, a copy can be refused by the kernel as a file open for writing (ETXTBSY).
let launching = Promise.resolve();
function oneAtATime(step) {
  const run = launching.then(step);
  launching = run.catch(() => undefined);
  return run;
}

/**
 * Copies the program into a fresh folder, starts it there and waits until its log names the
 * address it serves on. Returns { url, stop }.
 */
export async function startProgram({ readyTimeoutMs = 120_000 } = {}) {
  const dir = await mkdtemp(join(tmpdir(), 'norla-e2e-run-'));
  const exe = join(dir, 'morvel-desktop');
  let child;
  let exited = null;
  try {
    child = await oneAtATime(async () => {
      await copyFile(PROGRAM_PATH, exe);
      return spawn(exe, [], {
        cwd: dir,
        env: { ...process.env, NORLA_LOCK_DIR: dir, NORLA_LOG_CONSOLE: 'false' },
        stdio: ['ignore', 'ignore', 'pipe'],
      });
    });
    let stderr = '';
    child.stderr.on('data', (d) => {
      stderr += d;
    });
    const exitPromise = new Promise((res) => {
      child.once('exit', (code, signal) => {
        exited = { code, signal };
        res(exited);
      });
      child.once('error', (err) => {
        exited = { code: null, signal: null, err };
        res(exited);
      });
    });

    const deadline = Date.now() + readyTimeoutMs;
    let url = '';
    while (!url) {
      if (exited) throw new Error(`program exited before serving: ${JSON.stringify(exited)}\n${stderr}\n${await readLogs(dir)}`);
      if (Date.now() > deadline) throw new Error(`program did not report its address\n${stderr}\n${await readLogs(dir)}`);
      url = urlFromLogs(await readLogs(dir));
      if (!url) await delay(100);
    }

    let stopped = false;
    return {
      url: url.replace(/\/+$/, ''),
      dir,
      async stop() {
        if (stopped) return;
        stopped = true;
        if (!exited) {
          child.kill('SIGTERM');
          const timer = setTimeout(() => {
            if (!exited) child.kill('SIGKILL');
          }, 60_000);
          await exitPromise;
          clearTimeout(timer);
        }
        await rm(dir, { recursive: true, force: true });
      },
    };
  } catch (err) {
    if (child && !exited) {
      child.kill('SIGKILL');
      await new Promise((res) => (exited ? res() : child.once('exit', res)));
    }
    await rm(dir, { recursive: true, force: true });
    throw err;
  }
}

/** The cloud server beside the desktop program in the build folder, unless the runner names another. */
export const SERVER_PATH = process.env.NORLA_E2E_SERVER ?? resolve(PROGRAM_PATH, '../morvel-server');

/** Passwords the cloud server is seeded with in the tests (saas mode refuses the built-in ones). */
export const SERVER_SEED = { admin: 'admin-e2e-1', platform: 'ruvo-e2e-1' };

async function freePort() {
  const { createServer } = await import('node:net');
  return new Promise((res, rej) => {
    const srv = createServer();
    srv.once('error', rej);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => res(port));
    });
  });
}

/**
 * Starts the cloud server in saas mode over SQLite from a fresh folder (its configuration, database
 * and log there), and waits until it answers. Returns { url, dir, stop }, stopped by its process id.
 */
export async function startServer({ readyTimeoutMs = 120_000 } = {}) {
  const { writeFile } = await import('node:fs/promises');
  const { randomBytes } = await import('node:crypto');
  const dir = await mkdtemp(join(tmpdir(), 'norla-e2e-server-'));
  const port = await freePort();
  const config = [
    'app:',
    '  mode: saas',
    `  port: ${port}`,
    'database:',
    '  driver: sqlite',
    '  sqlite:',
    `    path: ${join(dir, 'data')}`,
    'jwt:',
    `  secret: ${randomBytes(32).toString('hex')}`,
    'log:',
    `  file: ${join(dir, 'logs', 'norla.log')}`,
    '  console: false',
    'seed:',
    `  admin_password: ${SERVER_SEED.admin}`,
    `  platform_admin_password: ${SERVER_SEED.platform}`,
    '',
  ].join('\n');
  await writeFile(join(dir, 'config.yaml'), config);
  let exited = null;
  let stderr = '';
  const child = spawn(SERVER_PATH, ['-config', join(dir, 'config.yaml')], {
    cwd: dir,
    env: { ...process.env, NORLA_LOCK_DIR: dir },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  child.stderr.on('data', (d) => {
    stderr += d;
  });
  const exitPromise = new Promise((res) => {
    child.once('exit', (code, signal) => res((exited = { code, signal })));
    child.once('error', (err) => res((exited = { code: null, signal: null, err })));
  });
  const url = `http://127.0.0.1:${port}`;
  const stop = async () => {
    if (!exited) {
      child.kill('SIGTERM');
      const timer = setTimeout(() => !exited && child.kill('SIGKILL'), 60_000);
      await exitPromise;
      clearTimeout(timer);
    }
    await rm(dir, { recursive: true, force: true });
  };
  const deadline = Date.now() + readyTimeoutMs;
  for (;;) {
    if (exited) {
      const logs = await readLogs(dir);
      await stop();
      throw new Error(`server exited before serving: ${JSON.stringify(exited)}\n${stderr}\n${logs}`);
    }
    const ok = await fetch(`${url}/health`).then((r) => r.ok, () => false);
    if (ok) break;
    if (Date.now() > deadline) {
      await stop();
      throw new Error(`server did not answer on ${url}\n${stderr}`);
    }
    await delay(200);
  }
  return { url, dir, stop };
}

/** A small JSON client for the program's API; throws on a failed envelope. */
export async function api(base, method, path, { token, body } = {}) {
  const res = await fetch(`${base}/api/v1${path}`, {
    method,
    headers: {
      'Content-Type': 'application/json',
      ...(token ? { Authorization: `Bearer ${token}` } : {}),
    },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch {
    throw new Error(`${method} ${path}: HTTP ${res.status} ${text}`);
  }
  if (!res.ok || (json.code !== undefined && json.code !== 0)) {
    throw new Error(`${method} ${path}: HTTP ${res.status} ${text}`);
  }
  return json.data;
}
