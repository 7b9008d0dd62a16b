// Replaced at build time (vite.config.ts) by the project's version.
declare const __VELK_VERSION__: string;

/** The product version, as the build was given it (major.minor.patch). */
export const PRODUCT_VERSION: string = __VELK_VERSION__;
