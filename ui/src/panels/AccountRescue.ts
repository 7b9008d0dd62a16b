// Account Rescue: disk encryption, the local accounts, where the credential
// stores lie (presence only) and the sign-in recovery checklist, with the two
// actions (check the credential stores, open the accounts settings) through
// the guarded action.

import { panelFrame, replace, scanner, showResult } from "../lib/careKit";
import { plainDetail } from "../lib/customerFacing";
import { h } from "../lib/dom";
import { useGuardedAction } from "../lib/guarded";
import { byLevel, byPlatform, moreDetail, plural, toActionResult } from "../lib/panelKit";
import type { Panel, PanelContext } from "./types";

const MODULE = "Account Rescue";

export default function createAccountRescue(ctx: PanelContext): Panel {
  const { ipc } = ctx;
  const easy = ctx.level === "easy";
  const guard = useGuardedAction();
  let disposed = false;
  const check = h("button", { class: "btn btn-ghost", type: "button", onclick: () => void act("check") }, "Check credential stores");
  const settings = h("button", { class: "btn btn-ghost", type: "button", onclick: () => void act("settings") }, "Open account settings");
  const frame = panelFrame({
    className: "account-rescue",
    intro: byLevel(ctx.level, "Getting the client back into this computer.", "Disk encryption, local accounts, credential stores and the password-reset runbook."),
    onRefresh: () => void read(),
    extra: [check, settings],
  });
  const disk = h("div", {});
  const accounts = h("ul", { class: "care-rows" });
  const stores = h("ul", { class: "care-rows" });
  const runbook = h("ol", { class: "small" });
  replace(frame.body,
    h("div", { class: "card" }, h("p", { class: "card-title" }, byPlatform("BitLocker disk encryption", "Disk encryption")), disk),
    h("div", { class: "card" }, h("p", { class: "card-title" }, "Local accounts"), accounts),
    h("div", { class: "card" }, h("p", { class: "card-title" }, "Credential stores"), stores),
    h("div", { class: "card" }, h("p", { class: "card-title" }, "Password-reset runbook"), runbook));

  const scan = scanner(frame, {
    module: MODULE,
    command: "auth_overview",
    read: () => ipc.authOverview(),
    summary: (r) => `Account overview — ${plural(r.accounts.length, "local account")}`,
    busyLabel: "Reading accounts…",
  });

  async function read() {
    const r = await scan.run();
    if (disposed || !r) return;
    const fv = r.filevault ?? { enabled: false, statusKnown: false, detail: "", recoveryNote: "" };
    replace(disk,
      h("p", { class: "sc-verdict" }, !fv.statusKnown ? "Not known" : fv.enabled ? "On" : "Off"),
      fv.detail ? moreDetail(ctx.level, h("p", { class: "muted small care-wrap" }, plainDetail(fv.detail))) : null,
      fv.recoveryNote ? h("p", { class: "small care-wrap" }, plainDetail(fv.recoveryNote)) : null);
    const rows = r.accounts;
    replace(accounts, ...rows.map((a) => h("li", { class: "care-row" },
      h("div", { class: "care-row-main" },
        h("span", { class: "care-name" }, a.realName && a.realName !== a.name ? `${a.realName} (${a.name})` : a.name),
        easy ? null : h("span", { class: "muted small care-sub mono" }, `${a.home} · ${a.uid}`)),
      h("div", { class: "care-row-end" }, a.isAdmin ? h("span", { class: "sev-tag" }, "Administrator") : null))));
    if (rows.length === 0) accounts.append(h("li", { class: "muted small" }, "No local accounts could be listed."));
    replace(stores, ...r.keychains.map((k) => h("li", { class: "care-row" },
      h("div", { class: "care-row-main" },
        h("span", { class: "care-name" }, k.kind.charAt(0).toUpperCase() + k.kind.slice(1)),
        easy ? null : h("span", { class: "muted small care-sub mono", title: k.path }, k.path),
        h("span", { class: "small care-wrap" }, k.note)))));
    replace(runbook, ...r.recoveryChecklist.map((s) => h("li", {}, s)));
  }

  async function act(which: "check" | "settings") {
    const result = await guard({
      module: MODULE,
      title: which === "check" ? "Check the credential stores" : "Open the account settings",
      description: which === "check"
        ? "Looks at where the saved sign-ins are kept. Nothing is opened or read."
        : byPlatform("Opens Settings → Accounts on this PC.", "Opens the users and groups settings."),
      hideSessionLogHint: easy,
      confirmLabel: which === "check" ? "Check" : "Open settings",
      run: async () => toActionResult(which === "check" ? await ipc.authKeychainCheck() : await ipc.authOpenUsersSettings()),
    });
    showResult(frame, result);
  }

  void read();
  return { el: frame.el, dispose: () => void (disposed = true) };
}
