import { client } from '../api/client';
import { getItem, setItem, STORAGE_KEYS } from '../utils/storage';

/** The update-check answer. */
export interface VersionCheck {
  current_version?: string;
  latest_version?: string;
  has_update?: boolean;
  force_update?: boolean;
  download_url?: string;
  file_size?: number;
  build_date?: string;
  changelog?: string;
  [key: string]: unknown;
}

export async function checkVersion(platform: string, version: string, pkg?: string): Promise<VersionCheck> {
  const params: Record<string, string> = { platform, version };
  if (pkg) params.package = pkg;
  const res = await client.get<VersionCheck>('/version/check', { params });
  return res.data ?? {};
}

export const CHECK_INTERVAL_MS = 6 * 60 * 60 * 1000;

/**
 * Whether an automatic check is due; when it is, the start of this check is
 * stored first, so a failing check still waits its six hours.
 */
export function claimUpdateCheck(now = Date.now()): boolean {
  const last = Number(getItem(STORAGE_KEYS.updateLastCheck) ?? 0);
  if (Number.isFinite(last) && now - last < CHECK_INTERVAL_MS && now >= last) return false;
  setItem(STORAGE_KEYS.updateLastCheck, String(now));
  return true;
}

/** Whether a check answer should be shown to the user. */
export function shouldOffer(info: VersionCheck): boolean {
  if (!info.has_update) return false;
  if (info.force_update) return true;
  return getItem(STORAGE_KEYS.updateSkipVersion) !== (info.latest_version ?? '');
}
