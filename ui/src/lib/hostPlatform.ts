// The system this copy of VELK really runs on, as the core reports it
// (platform_host), not as the web view's user agent claims; and which of the
// tools, runbooks and cleanups the commands list can run on it.

import { ipc } from "./ipc";
import { osName } from "./platform";
import { setSystemName } from "./systemName";

export type HostOs = "windows" | "linux" | "macos";

export interface HostPlatform {
  os: HostOs;
  /** The system's name for a person ("Windows", "Linux", "macOS") with its architecture. */
  label: string;
  /** The system's name as the core reported it; "" when the core could not say (the user agent's guess is never a name). */
  name: string;
}

const NAMES: Record<HostOs, string> = { windows: "Windows", linux: "Linux", macos: "macOS" };

let asked: Promise<HostPlatform> | null = null;

/** Forgets the host read (tests of pages on different systems). */
export function forgetHostPlatform(): void {
  asked = null;
}

/** The host, read once per page; the user agent's system when the core cannot say. */
export function hostPlatform(): Promise<HostPlatform> {
  if (asked === null) {
    asked = ipc.platformHost()
      .then((h): HostPlatform => {
        const os: HostOs | null = h?.os === "windows" || h?.os === "linux" || h?.os === "macos" ? h.os : null;
        if (os === null) throw new Error("no host record");
        setSystemName(NAMES[os]);
        return { os, label: `${NAMES[os]}${h.arch ? ` (${h.arch})` : ""}`, name: NAMES[os] };
      })
      .catch((): HostPlatform => {
        const os = osName().toLowerCase() as HostOs;
        return { os, label: NAMES[os], name: "" };
      });
  }
  return asked;
}

// The listed entries that call one system's own programs: the toolbox's
// samplers, the runbooks' fixes and the cleanups that cannot be undone.
const ONLY_ON: Record<string, HostOs> = {
  "tool:nettop": "macos", "tool:powermetrics": "macos", "tool:fs_usage": "macos", "tool:vm_stat": "macos",
  "tool:iostat": "macos", "tool:sysctl_hw": "macos", "tool:sysdiagnose": "macos", "helper:powermetrics": "macos",
  "runbook:flush_dns": "macos", "runbook:renew_dhcp": "macos", "runbook:rebuild_spotlight": "macos",
  "runbook:reset_bluetooth": "macos", "runbook:reset_dock": "macos", "runbook:reset_launchservices": "macos",
  "runbook:reset_printing": "macos", "runbook:rebuild_mail": "macos",
};

/** Whether the entry `kind:id` can run on `os`; a cleanup that cannot be undone is a Windows one. */
export function runsOn(os: HostOs, kind: "tool" | "helper" | "runbook" | "cleanup", id: string): boolean {
  if (kind === "cleanup") return os === "windows";
  const only = ONLY_ON[`${kind}:${id}`];
  return only === undefined || only === os;
}

/** The words beside an entry the system cannot run, its button disabled. */
export const NOT_AVAILABLE_HERE = "Not available on this computer";
