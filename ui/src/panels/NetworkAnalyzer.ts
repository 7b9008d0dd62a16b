// Network Analyzer: the connectivity ladder, DNS, Wi-Fi and proxy, read
// together; ping and traceroute to a host the panel has checked first; and
// the DNS cache flush and the DNS server change through the guarded action.

import { card, panelFrame, replace, showResult } from "../lib/careKit";
import { failureText, plainDetail } from "../lib/customerFacing";
import { h } from "../lib/dom";
import { useGuardedAction } from "../lib/guarded";
import { checkDnsServers, checkHost } from "../lib/netInput";
import { byLevel, errorText, labelledField, toActionResult } from "../lib/panelKit";
import { logEntry } from "../lib/sessionLog";
import type { ConnectivityLadder, DnsInfo, ProxyState, WifiScan } from "../lib/records";
import type { Panel, PanelContext } from "./types";

const MODULE = "Network Analyzer";


const STATE_WORD: Record<string, string> = { pass: "passed", fail: "failed", skip: "not checked", warn: "slow" };
const STEP_CLASS: Record<string, string> = { pass: "step-ok", fail: "step-fail", skip: "step-skip", warn: "step-run" };

export default function createNetworkAnalyzer(ctx: PanelContext): Panel {
  const { ipc } = ctx;
  let disposed = false;
  let reading = false;
  let tracing = false;
  let dns: DnsInfo | null = null;
  const guard = useGuardedAction();
  const frame = panelFrame({
    className: "network-analyzer",
    intro: byLevel(ctx.level, "Whether this computer reaches the internet, and where it stops if not.",
      "Connectivity ladder, DNS, Wi-Fi and proxy; ping and traceroute; DNS flush and change."),
    onRefresh: () => void read(),
  });
  const ladderBox = h("div", {});
  const dnsBox = h("div", {});
  const wifiBox = h("div", {});
  const proxyBox = h("div", {});
  const hostField = h("input", { type: "text", class: "text-field", placeholder: "example.org or 192.0.2.10", autocomplete: "off", spellcheck: "false" });
  const pingBtn = h("button", { class: "btn btn-ghost", type: "button", onclick: () => void probe("ping") }, "Ping");
  const traceBtn = h("button", { class: "btn btn-ghost", type: "button", onclick: () => void probe("traceroute") }, "Traceroute");
  const probeError = h("p", { class: "small status-error", role: "alert", hidden: true });
  const probeOut = h("div", {});
  const serversField = h("input", { type: "text", class: "text-field", placeholder: "1.1.1.1, 9.9.9.9", autocomplete: "off", spellcheck: "false" });
  const dnsError = h("p", { class: "small status-error", role: "alert", hidden: true });
  replace(frame.body,
    card("Connectivity ladder", ladderBox),
    h("div", { class: "dg-grid" },
      card("Ping and traceroute",
        labelledField("na-host", "Host", hostField),
        h("div", { class: "row" }, pingBtn, traceBtn),
        probeError, probeOut),
      card("DNS", dnsBox,
        h("div", { class: "row" }, h("button", { class: "btn btn-ghost", type: "button", onclick: () => void flush() }, "Flush DNS cache")),
        labelledField("na-servers", "DNS servers", serversField),
        h("div", { class: "row" }, h("button", { class: "btn btn-ghost", type: "button", onclick: () => void setDns() }, "Set DNS")),
        dnsError)),
    h("div", { class: "dg-grid" }, card("Wi-Fi", wifiBox), card("Proxy", proxyBox)));

  async function read(keepStatus = false) {
    if (reading) return;
    reading = true;
    let done = 0;
    const step = () => frame.busy(true, `Checking the connection… (${done} of 4 checks done)`, done / 4);
    step();
    if (!keepStatus) frame.status.show("");
    const track = <T>(p: Promise<T>) => p.finally(() => {
      done += 1;
      if (reading) step();
    });
    const [ladder, dnsInfo, wifi, proxy] = await Promise.allSettled([
      track(ipc.networkConnectivityLadder()),
      track(ipc.networkDnsInfo()),
      track(ipc.networkWifiScan()),
      track(ipc.networkProxyState()),
    ]);
    reading = false;
    frame.busy(false);
    if (disposed) return;
    const failure = [ladder, dnsInfo, wifi, proxy].find((r) => r.status === "rejected") as PromiseRejectedResult | undefined;
    if (failure) frame.status.show(failureText(errorText(failure.reason)), true);
    if (ladder.status === "fulfilled") {
      void logEntry({ module: MODULE, kind: "read", summary: ladder.value.verdict || "Connectivity ladder read", command: "network_connectivity_ladder" });
      showLadder(ladder.value);
    } else replace(ladderBox, h("p", { class: "muted small" }, "The connectivity ladder could not be read."));
    dns = dnsInfo.status === "fulfilled" ? dnsInfo.value : null;
    showDns(dns);
    showWifi(wifi.status === "fulfilled" ? wifi.value : null);
    showProxy(proxy.status === "fulfilled" ? proxy.value : null);
  }

  function showLadder(l: ConnectivityLadder) {
    replace(ladderBox,
      h("ol", { class: "steps na-ladder" }, ...l.rungs.map((r) => h("li", { class: `step ${STEP_CLASS[r.state] ?? ""}` },
        h("span", { class: "step-dot", "aria-hidden": "true" }),
        h("span", {}, r.label),
        h("span", { class: "step-status" }, `${STATE_WORD[r.state] ?? "not checked"}${typeof r.ms === "number" ? ` · ${r.ms.toFixed(1)} ms` : ""}`),
        h("span", { class: "step-summary", title: plainDetail(r.detail) }, plainDetail(r.detail))))),
      l.verdict ? h("p", { class: "small" }, plainDetail(l.verdict)) : null);
  }

  function showDns(d: DnsInfo | null) {
    if (!d) return replace(dnsBox, h("p", { class: "muted small" }, "The DNS settings could not be read."));
    const servers = d.servers;
    replace(dnsBox, h("dl", { class: "fleet-facts" },
      h("dt", {}, "Servers"), h("dd", { class: "mono" }, servers.join(", ") || "none reported"),
      h("dt", {}, "Search domains"), h("dd", {}, d.searchDomains.join(", ") || "none"),
      h("dt", {}, "Adapter"), h("dd", {}, d.primaryService || "—")));
  }

  function showWifi(w: WifiScan | null) {
    if (!w) return replace(wifiBox, h("p", { class: "muted small" }, "Wi-Fi could not be read."));
    const networks = w.networks;
    replace(wifiBox,
      w.currentSsid ? h("dl", { class: "fleet-facts" },
        h("dt", {}, "Connected to"), h("dd", {}, w.currentSsid),
        h("dt", {}, "Signal"), h("dd", {}, w.currentRssi || "—"),
        h("dt", {}, "Channel"), h("dd", {}, w.currentChannel || "—")) : null,
      networks.length === 0 ? null : h("ul", { class: "care-rows" }, ...networks.map((n) => h("li", { class: "care-row" },
        h("div", { class: "care-row-main" }, h("span", { class: "care-name" }, n.ssid || "(hidden network)"), h("span", { class: "muted small care-sub" }, [n.security, n.channel && `channel ${n.channel}`].filter(Boolean).join(" · "))),
        h("div", { class: "care-row-end" }, h("span", { class: "care-size" }, n.rssi))))),
      w.note ? h("p", { class: "muted small" }, plainDetail(w.note)) : null);
  }

  function showProxy(p: ProxyState | null) {
    if (!p) return replace(proxyBox, h("p", { class: "muted small" }, "The proxy settings could not be read."));
    const onOff = (b: boolean) => (b ? "On" : "Off");
    // An unread state has no switches to show: its off values mean nothing.
    if (/^unavailable\b/i.test(p.detail)) return replace(proxyBox, h("p", { class: "muted small" }, plainDetail(p.detail)));
    replace(proxyBox,
      h("dl", { class: "fleet-facts" },
        h("dt", {}, "Web proxy (HTTP)"), h("dd", {}, onOff(p.httpEnabled)),
        h("dt", {}, "Secure web proxy (HTTPS)"), h("dd", {}, onOff(p.httpsEnabled)),
        h("dt", {}, "Automatic proxy"), h("dd", {}, onOff(p.autoProxyEnabled))),
      p.detail ? h("p", { class: "muted small" }, plainDetail(p.detail)) : null);
  }

  function refuse(el: HTMLElement, message: string) {
    el.textContent = message;
    el.hidden = message === "";
  }

  async function probe(kind: "ping" | "traceroute") {
    const checked = checkHost(hostField.value);
    if (!checked.ok) {
      refuse(probeError, checked.error);
      return;
    }
    refuse(probeError, "");
    if (tracing) return;
    tracing = true;
    const host = checked.value;
    hostField.value = host;
    pingBtn.disabled = traceBtn.disabled = true;
    replace(probeOut, h("div", { class: "care-busy", role: "status" },
      h("div", { class: "row" }, h("span", { class: "spinner", "aria-hidden": "true" }),
        h("span", {}, kind === "ping" ? `Pinging ${host}…` : `Tracing the route to ${host}… (this can take a minute)`)),
      h("div", { class: "progress progress-indeterminate" }, h("div", { class: "progress-fill" }))));
    try {
      const r = await (kind === "ping" ? ipc.networkPing({ host }) : ipc.networkTraceroute({ host }));
      const hops = kind === "traceroute" ? r.text.split("\n").filter((l) => /^\s*\d+\s/.test(l)).length : 0;
      void logEntry({
        module: MODULE, kind: "read",
        summary: `${kind === "ping" ? "Ping" : "Traceroute"} ${host} — ${r.ok ? (kind === "ping" ? "answered" : `${hops} hop${hops === 1 ? "" : "s"}`) : "no answer"}`,
        command: r.command || (kind === "ping" ? "network_ping" : "network_traceroute"),
        result: r.text || null,
      });
      if (disposed) return;
      replace(probeOut, r.ok
        ? h("pre", { class: "mono pre na-output" }, r.text)
        : h("p", { class: "small status-error" }, /^refused/i.test(r.text) ? r.text : failureText(r.text)));
    } catch (e) {
      if (!disposed) replace(probeOut, h("p", { class: "small status-error" }, failureText(errorText(e))));
    } finally {
      tracing = false;
      pingBtn.disabled = traceBtn.disabled = false;
    }
  }

  async function flush() {
    const result = await guard({
      module: MODULE,
      title: "Flush the DNS cache",
      description: "Forgets the name lookups this computer has stored, so the next ones are asked afresh. Nothing else changes; the cache fills again on its own.",
      confirmLabel: "Flush DNS cache",
      run: async () => toActionResult(await ipc.networkFlushDns()),
    });
    if (result && !disposed) showResult(frame, result);
  }

  async function setDns() {
    const checked = checkDnsServers(serversField.value);
    if (!checked.ok) {
      refuse(dnsError, checked.error);
      return;
    }
    refuse(dnsError, "");
    const servers = checked.value;
    const current = dns?.servers ?? [];
    const result = await guard({
      module: MODULE,
      title: "Set DNS servers",
      description: `Name lookups on ${dns?.primaryService || "the active adapter"} will go to ${servers.join(", ")}.`,
      undoHint: current.length > 0 ? `Set DNS back to ${current.join(", ")}.` : "Set DNS back to automatic (from the network).",
      confirmLabel: "Set DNS",
      run: async () => toActionResult(await ipc.networkSetDns({ servers })),
    });
    if (!result || disposed) return;
    showResult(frame, result);
    await read(true);
  }

  void read();
  return { el: frame.el, dispose: () => void (disposed = true) };
}
