// The pages' command client: one camelCase wrapper per named command. Every
// wrapper takes its arguments as one object of camelCase keys and resolves to
// the command's JSON result, typed as the command's record (records.ts, made
// from the records' own declarations); a failed command rejects.

import { invoke as shellInvoke } from "../client";
import { ARGUMENT_KEYS, COMMANDS, OPTIONAL_DEFAULTS } from "./commands";
import type { CommandResults } from "./records";

export type Args = Record<string, unknown>;
export type Invoker = (command: string, args: Args) => Promise<unknown>;
/** A named command of the pages. */
export type CommandName = (typeof COMMANDS)[number];
/** What `command` answers: its record's type; unknown for a command not built yet. */
export type ResultOf<C extends string> = C extends keyof CommandResults ? CommandResults[C] : unknown;
export type Wrapper<R = unknown> = (args?: Args) => Promise<R>;

/** A confirmation the user gave for an irreversible step, with its token. */
export interface ConsentRecord {
  consent?: unknown;
  confirmationToken?: string | null;
}

const EXCEPTIONS: Record<string, string> = {
  vitals_read: "vitals",
  battery_report: "battery",
  network_status: "network",
  thermal_read: "thermal",
  security_posture: "posture",
  security_persistence_audit: "persistence",
  security_startup_applications: "startupApplications",
  security_config_profiles: "profiles",
  session_log_read: "logRead",
  session_log_clear: "logClear",
  session_log_append: "logAppend",
};

/** Commands of the protection bridge whose names do not carry its "av_" prefix. */
export const PROTECTION_BRIDGE = new Set<string>([
  "service_watch_start",
  "service_watch_status",
  "service_watch_stop",
  "service_watch_lkg_roots",
  "macos_es_extension_status",
  "macos_es_extension_request",
]);

export function camelCase(name: string): string {
  return name.replace(/_+([a-z0-9])/g, (_, c: string) => c.toUpperCase());
}

export function wrapperName(command: string): string {
  const fixed = EXCEPTIONS[command];
  if (fixed) return fixed;
  const plain = camelCase(command);
  if (PROTECTION_BRIDGE.has(command)) return `av${plain.charAt(0).toUpperCase()}${plain.slice(1)}`;
  return plain;
}

/** The consent keys a wrapper merges into its arguments. */
export function consentArgs(record?: ConsentRecord | null): { consent: boolean; confirmationToken: string | null } {
  const token = record?.confirmationToken;
  return { consent: record?.consent === true, confirmationToken: typeof token === "string" ? token : null };
}

export function withDefaults(command: string, args: Args = {}): Args {
  const defaults = OPTIONAL_DEFAULTS[command];
  if (!defaults) return { ...args };
  const out: Args = { ...args };
  for (const [key, value] of Object.entries(defaults)) if (out[key] === undefined) out[key] = value;
  return out;
}

function pick(keys: readonly string[], source: Args): Args {
  const out: Args = {};
  for (const key of keys) out[key] = source[key] ?? null;
  return out;
}

export { COMMANDS };

/** Calls a named command with the wrappers' argument handling. */
type Call = <C extends CommandName>(command: C, args?: Args) => Promise<ResultOf<C>>;

// The wrappers that do more than forward their arguments.
function composedWrappers(call: Call) {
  const consentCall =
    <C extends CommandName>(command: C, tokenText = false) =>
    (args: Args = {}, consent?: ConsentRecord | null): Promise<ResultOf<C>> => {
      const keys = consentArgs(consent);
      return call(command, { ...args, ...keys, confirmationToken: tokenText ? (keys.confirmationToken ?? "") : keys.confirmationToken });
    };

  return {
    /** Any named command with the same argument handling as the wrappers. */
    call,
    diskPurgeLocalTmSnapshots: consentCall("disk_purge_local_tm_snapshots"),
    performancePurgeCaches: consentCall("performance_purge_caches", true),
    softwareDeleteApp: consentCall("software_delete_app", true),
    runbookLibraryRun: consentCall("runbook_library_run"),
    cleanupIrreversibleRun: consentCall("cleanup_irreversible_run", true),
    fieldCareRun: (consent?: ConsentRecord | null): Promise<ResultOf<"field_care_run">> =>
      call("field_care_run", { purgeCaches: consent !== undefined && consent !== null, ...consentArgs(consent) }),
    browserDataPurge: (request: Args, consent?: ConsentRecord | null): Promise<ResultOf<"browser_data_purge">> =>
      call("browser_data_purge", {
        request: { ...request, confirmed: request.confirmed === true && !!consent, confirmationToken: consentArgs(consent).confirmationToken },
      }),
    m365Clear: (request: Args, consent?: ConsentRecord | null): Promise<ResultOf<"m365_clear">> =>
      call("m365_clear", {
        request: { ...request, confirmed: request.confirmed === true && !!consent, confirmationToken: consentArgs(consent).confirmationToken },
      }),
    devCleanerClear: (request: Args, consent?: ConsentRecord | null): Promise<ResultOf<"dev_cleaner_clear">> =>
      call("dev_cleaner_clear", { request: { ...request, confirmationToken: consentArgs(consent).confirmationToken } }),
    healthTrendsCapture: (values: Args = {}): Promise<ResultOf<"health_trends_capture">> =>
      call("health_trends_capture", pick(ARGUMENT_KEYS.health_trends_capture, values)),
    sessionHandoverExport: (values: Args = {}): Promise<ResultOf<"session_handover_export">> =>
      call("session_handover_export", pick(ARGUMENT_KEYS.session_handover_export, values)),
    /** Fetches a confirmation token bound to `subject` for one irreversible delete. */
    confirmDelete: async (subject: string): Promise<{ consent: true; confirmationToken: string }> => {
      const token = await call("issue_purge_confirmation", { subject });
      if (token === "") throw new Error("issue_purge_confirmation returned no token");
      return { consent: true, confirmationToken: token };
    },
  };
}

export function createIpc(invoke: Invoker): IpcClient {
  const call: Call = <C extends CommandName>(command: C, args: Args = {}) =>
    invoke(command, withDefaults(command, args)) as Promise<ResultOf<C>>;

  const plain: Record<string, Wrapper> = {};
  for (const command of COMMANDS) plain[wrapperName(command)] = (args?: Args) => call(command, args);
  return { ...plain, ...composedWrappers(call) } as IpcClient;
}

type Camel<S extends string> = S extends `${infer Head}_${infer Tail}` ? `${Head}${Capitalize<Camel<Tail>>}` : S;
type ExceptionName<C extends string> = C extends keyof typeof EXCEPTION_TYPES
  ? (typeof EXCEPTION_TYPES)[C]
  : C extends
        | "service_watch_start"
        | "service_watch_status"
        | "service_watch_stop"
        | "service_watch_lkg_roots"
        | "macos_es_extension_status"
        | "macos_es_extension_request"
    ? `av${Capitalize<Camel<C>>}`
    : Camel<C>;
declare const EXCEPTION_TYPES: {
  vitals_read: "vitals";
  battery_report: "battery";
  network_status: "network";
  thermal_read: "thermal";
  security_posture: "posture";
  security_persistence_audit: "persistence";
  security_startup_applications: "startupApplications";
  security_config_profiles: "profiles";
  session_log_read: "logRead";
  session_log_clear: "logClear";
  session_log_append: "logAppend";
};

type Plain = { [C in CommandName as ExceptionName<C>]: Wrapper<ResultOf<C>> };
type Composed = ReturnType<typeof composedWrappers>;
export type IpcClient = Omit<Plain, keyof Composed> & Composed;

export const ipc = createIpc((command, args) => shellInvoke(command, args));

export type SessionSeverity = "info" | "warn" | "critical";

export function securityFindingToSessionSeverity(severity: string): string {
  switch (severity) {
    case "info":
    case "low":
      return "info";
    case "medium":
      return "warn";
    case "high":
    case "critical":
      return "critical";
    default:
      return severity;
  }
}
