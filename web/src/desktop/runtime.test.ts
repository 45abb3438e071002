import { afterEach, describe, expect, it, vi } from 'vitest';
import { isDesktop, packageName, posLauncher, quitApp } from './runtime';

const LINUX_WINDOW_UA =
  'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15 MorvelDesktop/dev';

function withUserAgent(ua: string) {
  vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue(ua);
}

function bridgeCalls(fetchMock: ReturnType<typeof vi.fn>) {
  return fetchMock.mock.calls
    .filter(([url]) => url === '/api/v1/_desktop/window')
    .map(([, init]) => JSON.parse((init as RequestInit).body as string).action);
}

afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  delete (window as { runtime?: unknown }).runtime;
});

describe('desktop detection', () => {
  it.each([
    ['the Linux window', LINUX_WINDOW_UA, true],
    ['the Windows web view', 'Mozilla/5.0 (Windows NT 10.0) Chrome/120 Edg/120 WebView2', true],
    ['a plain browser', 'Mozilla/5.0 (X11; Linux x86_64) Chrome/120 Safari/537.36', false],
  ])('recognises %s', (_name, ua, want) => {
    withUserAgent(ua);
    expect(isDesktop()).toBe(want);
  });

  it('treats the Linux window as the desktop channel of the update check', () => {
    withUserAgent(LINUX_WINDOW_UA);
    expect(packageName()).toBe('com.morvel.desktop.standalone');
  });
});

describe('window without the runtime object', () => {
  it('quits through the bridge, so the window does not just hide to the tray', async () => {
    withUserAgent(LINUX_WINDOW_UA);
    const fetchMock = vi.fn().mockResolvedValue(new Response('{"code":0}', { status: 200 }));
    vi.stubGlobal('fetch', fetchMock);
    await quitApp();
    expect(bridgeCalls(fetchMock)).toEqual(['quit']);
  });

  it('falls back to the runtime quit when the bridge refuses', async () => {
    withUserAgent(LINUX_WINDOW_UA);
    const Quit = vi.fn();
    (window as { runtime?: unknown }).runtime = { Quit };
    vi.stubGlobal('fetch', vi.fn().mockResolvedValue(new Response('{}', { status: 503 })));
    await quitApp();
    expect(Quit).toHaveBeenCalledTimes(1);
  });

  it('opens the till full screen through the bridge', async () => {
    withUserAgent(LINUX_WINDOW_UA);
    const fetchMock = vi.fn().mockResolvedValue(new Response('{"code":0}', { status: 200 }));
    vi.stubGlobal('fetch', fetchMock);
    const navigate = vi.fn();
    await posLauncher(navigate);
    expect(bridgeCalls(fetchMock)).toEqual(['fullscreen']);
    expect(navigate).toHaveBeenCalledWith('/pos/standalone');
  });
});
