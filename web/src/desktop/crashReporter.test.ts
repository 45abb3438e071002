import { describe, expect, it, vi } from 'vitest';
import { ApiError } from '../api/errors';
import { STORAGE_KEYS } from '../utils/storage';
import { classify, CrashReporter, fingerprintInput, joinStacks } from './crashReporter';
import { fingerprint } from './hash';
import { detectPlatform, osFromUserAgent, packageName } from './runtime';

function reporter(start = 1_000_000) {
  let now = start;
  const send = vi.fn<(url: string, body: string) => void>();
  const r = new CrashReporter(send, () => now);
  return { r, send, advance: (ms: number) => (now += ms) };
}

describe('web crash reporter', () => {
  it('sends one report for the same error thrown 100 times in a minute', () => {
    const { r, send, advance } = reporter();
    const err = new TypeError('x is undefined');
    for (let i = 0; i < 100; i++) {
      r.report(err);
      advance(500);
    }
    expect(send).toHaveBeenCalledTimes(1);
    advance(60_000);
    r.report(err);
    expect(send).toHaveBeenCalledTimes(2);
  });

  it('sends at most 30 reports per page load', () => {
    const { r, send } = reporter();
    // Errors thrown from one place share their first frame, hence their fingerprint;
    // distinct messages without a stack stand for 40 different failures.
    for (let i = 0; i < 40; i++) r.report(`failure ${i}`);
    expect(send).toHaveBeenCalledTimes(30);
  });

  it.each([
    ['a failed API request', new ApiError('用户名或密码错误')],
    ['an axios-shaped error', Object.assign(new Error('Network Error'), { config: {}, request: {} })],
    ['an empty message', new Error('')],
    ['ResizeObserver noise', new Error('ResizeObserver loop limit exceeded')],
    ['a failed chunk load', new Error('Loading chunk 42 failed.')],
    ['ChunkLoadError text', 'loading CHUNK x FAILED'],
  ])('drops %s', (_n, err) => {
    const { r, send } = reporter();
    expect(r.report(err)).toBeNull();
    expect(send).not.toHaveBeenCalled();
  });

  it('fills the report and posts it to its own server without a usable stored address', () => {
    localStorage.setItem(STORAGE_KEYS.serverUrl, 'ftp://cloud.example.com');
    const { r, send } = reporter();
    const report = r.report(new RangeError('bad'), '\n    at Page\n    at Layout')!;
    expect(send.mock.calls[0][0]).toBe('/api/v1/telemetry/crash');
    expect(JSON.parse(send.mock.calls[0][1])).toEqual(report);
    expect(report).toMatchObject({ app_mode: 'web', client_version: '1.1.0', source: 'web', err_type: 'RangeError', message: 'bad' });
    expect(report.fingerprint).toMatch(/^[0-9a-f]{16}$/);
    expect(report.stack).toContain('--- component stack ---\n    at Page');
  });

  it('posts to the stored cloud server when it is an http(s) address', () => {
    localStorage.setItem(STORAGE_KEYS.serverUrl, 'https://cloud.example.com/');
    const { r, send } = reporter();
    r.report(new Error('boom'));
    expect(send.mock.calls[0][0]).toBe('https://cloud.example.com/api/v1/telemetry/crash');
  });

  it('classifies values that are not errors', () => {
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    expect(classify({ a: 1 })).toEqual({ type: 'Error', message: '{"a":1}', stack: '' });
    expect(classify(cyclic).message).toBe('[object Object]');
    expect(classify(42).message).toBe('42');
  });

  it('takes the first frame line or the message start into the fingerprint', () => {
    expect(fingerprintInput('TypeError', 'm', 'TypeError: m\n    at f (a.js:1:2)\n    at g')).toBe('TypeError|at f (a.js:1:2)');
    expect(fingerprintInput('Error', 'x'.repeat(300), '')).toBe(`Error|${'x'.repeat(200)}`);
    expect(joinStacks('', '\n  at A')).toBe('  at A');
  });
});

describe('fingerprint arithmetic', () => {
  it('rounds the signed product to a double before reducing it, as other clients do', () => {
    // Reference computed step by step with exact BigInt arithmetic on the rounded doubles.
    const ref = (text: string) => {
      const stepRef = (x: number, c: number, m: number) => {
        const signed = BigInt.asIntN(32, BigInt(x) ^ BigInt(c));
        const rounded = BigInt(Number(signed) * m); // the double product, exactly
        return Number(((rounded % 4294967296n) + 4294967296n) % 4294967296n);
      };
      let a = 2166136261;
      for (const ch of text) a = stepRef(a, ch.charCodeAt(0), 16777619);
      let b = Number(BigInt.asIntN(32, 2654435761n ^ BigInt(a)));
      for (const ch of text) b = stepRef(b, ch.charCodeAt(0), 2246822507);
      return a.toString(16).padStart(8, '0') + b.toString(16).padStart(8, '0');
    };
    for (const text of ['TypeError|at f (a.js:1:2)', 'Error|boom', '', '中文错误|x']) {
      expect(fingerprint(text)).toBe(ref(text));
    }
    // And it differs from exact 32-bit multiplication for ordinary input.
    let exact = 2166136261;
    for (const ch of 'Error|boom') exact = Math.imul(exact ^ ch.charCodeAt(0), 16777619) >>> 0;
    expect(fingerprint('Error|boom').slice(0, 8)).not.toBe(exact.toString(16).padStart(8, '0'));
  });
});

describe('platform detection', () => {
  it.each([
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'windows'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', 'darwin'],
    ['Mozilla/5.0 (Linux; Android 14; Pixel 8)', 'linux'],
    ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)', 'darwin'],
    ['Mozilla/5.0 (iPad; CPU OS 17_0)', 'ios'],
    ['curl/8.0', ''],
  ])('reads %s as %j', (ua, os) => {
    expect(osFromUserAgent(ua)).toBe(os);
  });

  it('asks the update check as a plain browser outside the desktop window', () => {
    expect(detectPlatform()).toBe('h5');
    expect(packageName()).toBe('com.morvel.saas');
  });
});
