const IPV4 = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/;

/** Host part of an address typed without scheme: "host", "host:port", "[v6]:port", with any path after it. */
function hostOf(addr: string): string {
  const rest = addr.replace(/[/?#].*$/, '');
  if (rest.startsWith('[')) {
    const end = rest.indexOf(']');
    return end > 0 ? rest.slice(1, end).toLowerCase() : rest.toLowerCase();
  }
  // A bare IPv6 address holds several colons and no port.
  if ((rest.match(/:/g) ?? []).length > 1) return rest.toLowerCase();
  return rest.replace(/:\d*$/, '').toLowerCase();
}

/** Whether a host is on this machine or in a private network, where plain http is normal. */
export function isLocalOrPrivateHost(host: string): boolean {
  const h = host.toLowerCase();
  if (h === 'localhost' || h.endsWith('.localhost') || h === '::1') return true;
  const m = IPV4.exec(h);
  if (m) {
    const [a, b] = [Number(m[1]), Number(m[2])];
    if ([m[1], m[2], m[3], m[4]].some((p) => Number(p) > 255)) return false;
    return (
      a === 127 ||
      a === 10 ||
      (a === 172 && b >= 16 && b <= 31) ||
      (a === 192 && b === 168) ||
      (a === 169 && b === 254)
    );
  }
  // IPv6 unique-local (fc00::/7) and link-local (fe80::/10).
  return /^f[cd][0-9a-f]{0,2}:/.test(h) || /^fe[89ab][0-9a-f]?:/.test(h);
}

/**
 * Turns a typed server address into an origin-like base: trimmed, trailing "/"
 * removed, and given https:// when typed without a scheme, except for loopback
 * and private hosts, which get http://. Empty input gives "".
 */
export function normalizeServerURL(input: string): string {
  let addr = (input ?? '').trim();
  if (!addr) return '';
  if (!/^https?:\/\//i.test(addr)) {
    addr = (isLocalOrPrivateHost(hostOf(addr)) ? 'http://' : 'https://') + addr;
  } else {
    addr = addr.replace(/^https?:\/\//i, (s) => s.toLowerCase());
  }
  return addr.replace(/\/+$/, '');
}
