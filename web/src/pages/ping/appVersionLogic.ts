/** Shared pieces of the release page. */

export interface AppVersionRow {
  id: string;
  package_name: string;
  platform: string;
  version: string;
  version_code: number;
  min_version: string;
  download_url: string;
  file_name: string;
  file_size: number;
  changelog: string;
  force_update: number;
  is_published: number;
  build_date: string;
  created_at: string;
  updated_at: string;
}

export const CHANNELS: { value: string; label: string; platform?: string }[] = [
  { value: 'com.morvel.desktop.standalone', label: '桌面单机免费版 (Windows)', platform: 'windows' },
  { value: 'com.morvel.desktop.cloud', label: '桌面联网版 (Windows)', platform: 'windows' },
  { value: 'com.morvel.standalone', label: '安卓单机免费版 (APK)', platform: 'android' },
  { value: 'com.morvel.app', label: '安卓联网版 / 鸿蒙联网版 uniapp (同包名, 选平台区分)' },
  { value: 'com.morvel.erp', label: '鸿蒙单机免费版 native (HAP)', platform: 'harmony' },
  { value: 'com.morvel.erp.cloud', label: '鸿蒙联网版 native (HAP)', platform: 'harmony' },
  { value: 'com.morvel.saas', label: 'Web SaaS (仅归档)', platform: 'web' },
];

export const PLATFORMS = [
  { value: 'android', label: 'Android (APK)' },
  { value: 'harmony', label: 'HarmonyOS (HAP)' },
  { value: 'ios', label: 'iOS (IPA)' },
  { value: 'windows', label: 'Windows (EXE)' },
  { value: 'web', label: 'H5 / Web' },
];

const PLATFORM_TAGS: Record<string, { color: string; label: string }> = {
  android: { color: 'green', label: 'Android' },
  ios: { color: 'blue', label: 'iOS' },
  windows: { color: 'geekblue', label: 'Windows' },
  harmony: { color: 'magenta', label: 'HarmonyOS' },
  h5: { color: 'orange', label: 'H5' },
};

export function platformTag(p: string): { color?: string; label: string } {
  return PLATFORM_TAGS[p] ?? { label: p };
}

export function channelLabel(v: string): string | undefined {
  return CHANNELS.find((c) => c.value === v)?.label;
}

/** none or 0 -> "-"; B below 1024; KB, MB, GB in units of 1024. */
export function formatSize(n: number | null | undefined): string {
  if (!n) return '-';
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  if (n < 1024 * 1024 * 1024) return `${(n / (1024 * 1024)).toFixed(2)} MB`;
  return `${(n / (1024 * 1024 * 1024)).toFixed(2)} GB`;
}
