// What the network panel accepts before it calls anything: a host for ping and
// traceroute that cannot reach the program as an option or a shell word, and a
// DNS server list that cannot leave the machine without name lookups.

export type Checked<T> = { ok: true; value: T } | { ok: false; error: string };

// Characters a shell gives a meaning of its own, and control characters.
const SHELL_META = /[;&|`$<>(){}[\]!*?~^'"\\#]|[\u0000-\u001f\u007f]/;

/** The trimmed host, or the reason it is refused. */
export function checkHost(raw: string): Checked<string> {
  const host = raw.trim();
  if (host === "") return { ok: false, error: "Enter a host name or IP address first." };
  if (host.startsWith("-")) return { ok: false, error: "A host cannot begin with “-”. Enter a host name or IP address." };
  if (/\s/.test(host)) return { ok: false, error: "A host cannot contain spaces. Enter one host name or IP address." };
  if (SHELL_META.test(host)) return { ok: false, error: "A host cannot contain characters such as ; | & $ ( ) or quotes. Enter a host name or IP address." };
  return { ok: true, value: host };
}

/** Four decimal numbers from 0 to 255, without leading zeros. */
export function isIpv4(text: string): boolean {
  const parts = text.split(".");
  return parts.length === 4 && parts.every((p) => /^(0|[1-9]\d{0,2})$/.test(p) && Number(p) <= 255);
}

/** Eight groups of up to four hex digits, "::" standing for one run of zero groups, an IPv4 tail allowed. */
export function isIpv6(text: string): boolean {
  if (!/^[0-9a-fA-F:.]+$/.test(text)) return false;
  const halves = text.split("::");
  if (halves.length > 2) return false;
  const groups = (half: string) => (half === "" ? [] : half.split(":"));
  const head = groups(halves[0]!);
  const tail = halves.length === 2 ? groups(halves[1]!) : [];
  const all = [...head, ...tail];
  let count = all.length;
  const last = all[all.length - 1];
  if (last !== undefined && last.includes(".")) {
    if (!isIpv4(last)) return false;
    all.pop();
    count += 1;
  }
  if (!all.every((g) => /^[0-9a-fA-F]{1,4}$/.test(g))) return false;
  return halves.length === 2 ? count < 8 : count === 8;
}

export function isIpAddress(text: string): boolean {
  return isIpv4(text) || isIpv6(text);
}

/** The servers of a typed list (commas, spaces or lines between them), or the reason it is refused. */
export function checkDnsServers(raw: string): Checked<string[]> {
  const servers = raw.split(/[\s,;]+/).filter((s) => s !== "");
  if (servers.length === 0) return { ok: false, error: "Enter at least one DNS server address; an empty list would leave this computer without name lookups." };
  const bad = servers.find((s) => !isIpAddress(s));
  if (bad !== undefined) return { ok: false, error: `“${bad}” is not an IP address. Enter DNS servers as addresses such as 1.1.1.1.` };
  return { ok: true, value: [...new Set(servers)] };
}
