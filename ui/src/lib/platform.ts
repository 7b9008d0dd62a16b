// Which operating system the web view runs on, read from its user agent.

export type OsName = "Windows" | "Linux" | "macOS";

export function userAgent(): string {
  return globalThis.navigator?.userAgent ?? "";
}

export function isWindows(ua: string = userAgent()): boolean {
  return /windows/i.test(ua);
}

export function osName(ua: string = userAgent()): OsName {
  if (isWindows(ua)) return "Windows";
  if (/linux|x11|cros/i.test(ua) && !/android/i.test(ua)) return "Linux";
  return "macOS";
}
