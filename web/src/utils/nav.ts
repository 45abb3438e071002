/**
 * Full page loads (as opposed to router navigation). Kept behind one object so
 * that a session expiry can be followed in tests without leaving the page.
 */
export const pageNav = {
  load(path: string): void {
    window.location.assign(path);
  },
  reload(): void {
    window.location.reload();
  },
};
