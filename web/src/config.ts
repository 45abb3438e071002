/** Build constants of the front-end. */
export const CLIENT_VERSION = '1.1.0';
export const EDITION = 'universal';

/**
 * Deployment mode of this build: "standalone", "network" or empty. This build
 * leaves it unset, which keeps the cloud-upgrade banner hidden.
 */
export const DEPLOY_MODE: '' | 'standalone' | 'network' =
  (import.meta.env.VITE_DEPLOY_MODE as '' | 'standalone' | 'network' | undefined) ?? '';

/** Host name of the vendor's cloud server; stored http addresses of it are moved to https. */
export const CLOUD_HOST: string = (import.meta.env.VITE_CLOUD_HOST as string | undefined) ?? '';

export const HOME_PATH = '/dashboard';
