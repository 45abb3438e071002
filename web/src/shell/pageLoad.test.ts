import { afterEach, describe, expect, it, vi } from 'vitest';
import { noteRequest, resetRequestLog } from '../api/limit';
import { chunkUrlOf, importWithRetry, isChunkLoadError, retryUrl } from './pageLoad';

const FILE = 'http://127.0.0.1:8080/assets/GoodsList-abc.js';
const chunkError = (url = FILE) => new TypeError(`Failed to fetch dynamically imported module: ${url}`);

describe('loading a page file', () => {
  afterEach(() => vi.useRealTimers());

  it('reads the failed file from the message', () => {
    expect(isChunkLoadError(chunkError())).toBe(true);
    expect(chunkUrlOf(chunkError())).toBe('http://127.0.0.1:8080/assets/GoodsList-abc.js');
    expect(isChunkLoadError(new Error('x is undefined'))).toBe(false);
  });

  it('waits the whole window out when the file was refused and loads it again under a query of its own', async () => {
    vi.useFakeTimers();
    resetRequestLog();
    // One request of this tab leaves the window in half a second, but the page's file brings the files
    // it imports, so one free request is not enough.
    noteRequest(Date.now() - 59_500);
    const load = vi.fn().mockRejectedValueOnce(chunkError());
    const probe = vi.fn().mockResolvedValue(429);
    const reimport = vi.fn().mockResolvedValueOnce({ default: 'page' });
    const run = importWithRetry(load, probe, reimport);
    await vi.advanceTimersByTimeAsync(59_000);
    expect(reimport).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1_500);
    await expect(run).resolves.toEqual({ default: 'page' });
    expect(load).toHaveBeenCalledTimes(1);
    expect(probe).toHaveBeenCalledWith(FILE);
    expect(reimport).toHaveBeenCalledWith(`${FILE}?retry=1`);
  });

  it.each([
    ['a file that is gone', 404, 0],
    ['a hiccup of the network', 200, 1],
  ])('%s: answer %s loads it again %s time(s)', async (_what, status, times) => {
    const load = vi.fn().mockRejectedValueOnce(chunkError());
    const reimport = vi.fn().mockRejectedValue(chunkError(`${FILE}?retry=1`));
    const run = importWithRetry(load, async () => status, reimport);
    await expect(run).rejects.toThrow(/dynamically imported/);
    expect(reimport).toHaveBeenCalledTimes(times);
  });

  describe('while other clients of the address keep the window full', () => {
    it('waits again after a wait that ended with the window still full', async () => {
      vi.useFakeTimers();
      resetRequestLog();
      const load = vi.fn().mockRejectedValueOnce(chunkError());
      const reimport = vi
        .fn()
        .mockRejectedValueOnce(chunkError(`${FILE}?retry=1`))
        .mockResolvedValueOnce({ default: 'page' });
      const run = importWithRetry(load, async () => 429, reimport);
      await vi.advanceTimersByTimeAsync(2 * 61_000);
      await expect(run).resolves.toEqual({ default: 'page' });
      expect(reimport.mock.calls.map((c) => c[0])).toEqual([`${FILE}?retry=1`, `${FILE}?retry=2`]);
    });

    it('gives up two windows after the first refusal', async () => {
      vi.useFakeTimers();
      resetRequestLog();
      const load = vi.fn().mockRejectedValueOnce(chunkError());
      const reimport = vi.fn().mockImplementation(async (url: string) => {
        throw chunkError(url);
      });
      const settled = expect(importWithRetry(load, async () => 429, reimport)).rejects.toThrow(/dynamically imported/);
      await vi.advanceTimersByTimeAsync(4 * 61_000);
      await settled;
      expect(reimport).toHaveBeenCalledTimes(2); // after each of the two waits; then the two windows are over
    });
  });

  describe('when the page file passes after the wait but its import still fails', () => {
    it.each([
      ['loads the page anew', true],
      ['reaches the error boundary once the page was just loaded anew', false],
    ])('%s', async (_what, reloads) => {
      vi.useFakeTimers();
      resetRequestLog();
      const load = vi.fn().mockRejectedValueOnce(chunkError());
      const probe = vi.fn().mockResolvedValueOnce(429).mockResolvedValue(200);
      const reimport = vi.fn().mockRejectedValue(chunkError(`${FILE}?retry=1`));
      const reload = vi.fn().mockReturnValue(reloads);
      let settled = false;
      const run = importWithRetry(load, probe, reimport, reload).then(
        () => (settled = true),
        (e: unknown) => {
          settled = true;
          throw e;
        },
      );
      if (!reloads) void run.catch(() => undefined);
      await vi.advanceTimersByTimeAsync(61_000);
      expect(reload).toHaveBeenCalledTimes(1);
      expect(reimport).toHaveBeenCalledTimes(1);
      if (reloads) expect(settled).toBe(false);
      else await expect(run).rejects.toThrow(/dynamically imported/);
    });
  });

  it('names each try of a file by its own query', () => {
    expect(retryUrl(FILE, 1)).toBe(`${FILE}?retry=1`);
    expect(retryUrl(`${FILE}?retry=1`, 2)).toBe(`${FILE}?retry=2`);
  });

  it('passes other failures on without retrying', async () => {
    const load = vi.fn().mockRejectedValue(new Error('boom'));
    await expect(importWithRetry(load, async () => 429)).rejects.toThrow('boom');
    expect(load).toHaveBeenCalledTimes(1);
  });
});
