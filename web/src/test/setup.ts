import '@testing-library/jest-dom/vitest';
import { afterEach } from 'vitest';
import { cleanup, configure } from '@testing-library/react';

// How long a test waits for what it looks for. A page test renders the whole shell in jsdom: on a
// loaded two-core machine its first render alone has taken 20 s, so the limit is sized for that, not
// for an idle machine; the tests' own limit (vite.config.ts) leaves room for several such waits.
configure({ asyncUtilTimeout: 60000 });

afterEach(() => {
  cleanup();
  localStorage.clear();
  sessionStorage.clear();
});

// jsdom's window is 1024 px wide, where the shell folds its menu; the page tests see a desktop screen.
Object.defineProperty(window, 'innerWidth', { value: 1366, writable: true, configurable: true });

// jsdom lacks these; the UI library asks for them on mount.
if (!window.matchMedia) {
  window.matchMedia = (query: string) =>
    ({
      matches: false,
      media: query,
      onchange: null,
      addListener: () => undefined,
      removeListener: () => undefined,
      addEventListener: () => undefined,
      removeEventListener: () => undefined,
      dispatchEvent: () => false,
    }) as MediaQueryList;
}

if (!('ResizeObserver' in window)) {
  (window as unknown as { ResizeObserver: unknown }).ResizeObserver = class {
    observe() {}
    unobserve() {}
    disconnect() {}
  };
}

// No canvas in jsdom; the machine identifier then goes without its canvas part.
HTMLCanvasElement.prototype.getContext = (() => null) as typeof HTMLCanvasElement.prototype.getContext;
