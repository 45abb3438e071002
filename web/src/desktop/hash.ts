/*
 * The crash fingerprint must match the one other clients compute, including
 * their habit of multiplying in double precision: the signed 32-bit value times
 * the multiplier is rounded to a double before it is reduced modulo 2^32.
 */
function step(x: number, c: number, m: number): number {
  const signed = (x ^ c) | 0;
  const product = signed * m; // rounded to the nearest double, as specified
  const r = product % 4294967296; // exact on doubles
  return r < 0 ? r + 4294967296 : r;
}

/** The two 32-bit halves of the crash fingerprint over the UTF-16 code units of a text. */
export function fingerprintParts(text: string): [number, number] {
  let a = 2166136261;
  for (let i = 0; i < text.length; i++) a = step(a, text.charCodeAt(i), 16777619);
  let b = (2654435761 ^ a) | 0;
  for (let i = 0; i < text.length; i++) b = step(b, text.charCodeAt(i), 2246822507);
  return [a, b];
}

const hex8 = (n: number) => (n >>> 0).toString(16).padStart(8, '0');

/** 16 lower-case hexadecimal characters. */
export function fingerprint(text: string): string {
  const [a, b] = fingerprintParts(text);
  return hex8(a) + hex8(b);
}

/** cyrb53 with seed 0: a 53-bit hash. */
export function cyrb53(str: string, seed = 0): number {
  let h1 = 0xdeadbeef ^ seed;
  let h2 = 0x41c6ce57 ^ seed;
  for (let i = 0; i < str.length; i++) {
    const ch = str.charCodeAt(i);
    h1 = Math.imul(h1 ^ ch, 2654435761);
    h2 = Math.imul(h2 ^ ch, 1597334677);
  }
  h1 = Math.imul(h1 ^ (h1 >>> 16), 2246822507);
  h1 ^= Math.imul(h2 ^ (h2 >>> 13), 3266489909);
  h2 = Math.imul(h2 ^ (h2 >>> 16), 2246822507);
  h2 ^= Math.imul(h1 ^ (h1 >>> 13), 3266489909);
  return 4294967296 * (2097151 & h2) + (h1 >>> 0);
}

function canvasPart(): string {
  try {
    const canvas = document.createElement('canvas');
    const ctx = canvas.getContext('2d');
    if (!ctx) return '';
    ctx.textBaseline = 'top';
    ctx.font = '14px Arial';
    ctx.fillText('TQ-fingerprint', 2, 2);
    return canvas.toDataURL('image/png').slice(-50);
  } catch {
    return '';
  }
}

/** The browser machine identifier: stable across page loads, never stored. */
export function machineId(): string {
  try {
    const nav = navigator as Navigator & { deviceMemory?: number };
    const parts = [
      nav.userAgent,
      nav.language,
      String(nav.hardwareConcurrency || 0),
      String(nav.deviceMemory || 0),
      nav.platform || '',
      `${screen.width}x${screen.height}x${screen.colorDepth}`,
      Intl.DateTimeFormat().resolvedOptions().timeZone ?? '',
    ];
    const canvas = canvasPart();
    if (canvas) parts.push(canvas);
    const joined = parts.join('|');
    const h1 = fingerprintParts(joined)[0];
    return hex8(h1) + cyrb53(joined).toString(16).padStart(8, '0');
  } catch {
    return '';
  }
}
