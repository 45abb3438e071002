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
    await copyFile(PROGRAM_PATH, exe);
    child = spawn(exe, [], {
      cwd: dir,
      env: { ...process.env, NORLA_LOCK_DIR: dir, NORLA_LOG_CONSOLE: 'false' },
      stdio: ['ignore', 'ignore', 'pipe'],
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
