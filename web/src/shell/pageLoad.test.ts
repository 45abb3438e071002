import { describe, expect, it, vi } from 'vitest';
import { noteRequest, resetRequestLog } from '../api/limit';
import { chunkUrlOf, importWithRetry, isChunkLoadError } from './pageLoad';

const chunkError = () => new TypeError('Failed to fetch dynamically imported module: http://127.0.0.1:8080/assets/GoodsList-abc.js');

describe('loading a page file', () => {
  it('reads the failed file from the message', () => {
    expect(isChunkLoadError(chunkError())).toBe(true);
    expect(chunkUrlOf(chunkError())).toBe('http://127.0.0.1:8080/assets/GoodsList-abc.js');
    expect(isChunkLoadError(new Error('x is undefined'))).toBe(false);
  });

  it('waits out the limit when the file was refused and loads it once more', async () => {
    resetRequestLog();
    noteRequest(Date.now() - 59_500);
    const load = vi.fn().mockRejectedValueOnce(chunkError()).mockResolvedValueOnce({ default: 'page' });
    const probe = vi.fn().mockResolvedValue(429);
    await expect(importWithRetry(load, probe)).resolves.toEqual({ default: 'page' });
    expect(load).toHaveBeenCalledTimes(2);
    expect(probe).toHaveBeenCalledWith('http://127.0.0.1:8080/assets/GoodsList-abc.js');
  });

  it.each([
    ['a file that is gone', 404, 1],
    ['a hiccup of the network', 200, 2],
  ])('%s: answer %s loads %s time(s)', async (_what, status, times) => {
    const load = vi.fn().mockRejectedValueOnce(chunkError()).mockResolvedValueOnce({ default: 'page' });
    const run = importWithRetry(load, async () => status);
    if (times === 1) await expect(run).rejects.toThrow(/dynamically imported/);
    else await expect(run).resolves.toEqual({ default: 'page' });
    expect(load).toHaveBeenCalledTimes(times);
  });

  it('passes other failures on without retrying', async () => {
    const load = vi.fn().mockRejectedValue(new Error('boom'));
    await expect(importWithRetry(load, async () => 429)).rejects.toThrow('boom');
    expect(load).toHaveBeenCalledTimes(1);
  });
});
