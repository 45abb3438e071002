/** The desktop shell's script runtime object, when the page has it. */
export interface DesktopRuntime {
  WindowMinimise?: () => void;
  WindowToggleMaximise?: () => void;
  WindowMaximise?: () => void;
  WindowFullscreen?: () => void;
  Quit?: () => void;
  BrowserOpenURL?: (url: string) => void;
  EventsEmit?: (name: string, ...data: unknown[]) => void;
}

type DesktopWindow = Window & {
  runtime?: DesktopRuntime;
  chrome?: { webview?: unknown };
  TqBridge?: unknown;
};

function win(): DesktopWindow | undefined {
  return typeof window === 'undefined' ? undefined : (window as DesktopWindow);
}

export function getRuntime(): DesktopRuntime | undefined {
  return win()?.runtime;
}

/** The mark the desktop program's own web view adds to its user agent (the Linux window). */
export const DESKTOP_UA_MARK = 'MorvelDesktop';

/** Whether the page runs in the desktop program's window. */
export function isDesktop(): boolean {
  const w = win();
  if (!w) return false;
  if (w.runtime) return true;
  if (w.chrome?.webview) return true;
  const ua = typeof navigator !== 'undefined' ? navigator.userAgent : '';
  return /webview2/i.test(ua) || ua.toLowerCase().includes(DESKTOP_UA_MARK.toLowerCase());
}

export type BridgeAction = 'fullscreen' | 'unfullscreen' | 'maximise' | 'unmaximise' | 'quit';

/** Asks the local server's window bridge for a window operation. */
export async function windowBridge(action: BridgeAction): Promise<void> {
  const res = await fetch('/api/v1/_desktop/window', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ action }),
  });
  if (!res.ok) throw new Error(`window bridge: HTTP ${res.status}`);
}

/** Quits the program (desktop) or closes the browser window. */
export async function quitApp(): Promise<void> {
  if (isDesktop()) {
    try {
      // The bridge marks the quit as wanted, so the window does not just hide to the tray.
      await windowBridge('quit');
    } catch {
      try {
        getRuntime()?.Quit?.();
      } catch {
        /* best effort */
      }
    }
    return;
  }
  window.close();
}

/** Opens the till in full screen. */
export async function posLauncher(navigate: (path: string) => void): Promise<void> {
  const rt = getRuntime();
  if (rt?.WindowFullscreen) {
    try {
      rt.WindowFullscreen();
    } catch (e) {
      console.warn('[posLauncher] WindowFullscreen failed:', e);
    }
    try {
      rt.WindowMaximise?.();
    } catch {
      /* ignored */
    }
  } else {
    windowBridge('fullscreen').catch((e) => console.warn('[posLauncher] bridge fullscreen failed:', e));
    try {
      if (typeof document !== 'undefined' && !document.fullscreenElement && document.documentElement.requestFullscreen) {
        await document.documentElement.requestFullscreen().catch((e) => {
          console.warn('[posLauncher] requestFullscreen failed:', e);
        });
      }
    } catch (e) {
      console.warn('[posLauncher] requestFullscreen failed:', e);
    }
  }
  navigate('/pos/standalone');
}

/** Platform name sent to the update check. */
export function detectPlatform(): string {
  if (isDesktop()) return 'windows';
  if (typeof navigator === 'undefined') return 'h5';
  const ua = navigator.userAgent.toLowerCase();
  if (ua.includes('openharmony') || ua.includes('harmonyos')) return 'harmony';
  if (ua.includes('android')) return 'android';
  if (ua.includes('iphone') || ua.includes('ipad') || ua.includes('ipod')) return 'ios';
  return 'h5';
}

/** Release channel sent to the update check. */
export function packageName(): string {
  if (win()?.TqBridge) return 'com.morvel.standalone';
  if (isDesktop()) return 'com.morvel.desktop.standalone';
  return 'com.morvel.saas';
}

/** Operating system named by a user agent, as crash reports carry it. */
export function osFromUserAgent(ua: string): string {
  const s = ua.toLowerCase();
  if (s.includes('windows')) return 'windows';
  if (s.includes('macintosh') || s.includes('mac os x')) return 'darwin';
  if (s.includes('linux')) return 'linux';
  if (s.includes('android')) return 'android';
  if (s.includes('iphone') || s.includes('ipad') || s.includes('ipod')) return 'ios';
  return '';
}
