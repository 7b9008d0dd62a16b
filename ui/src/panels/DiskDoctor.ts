// Rara Zavidi: volumes with their health, read-only mounts, space use and
// local snapshots; first aid on the selected volume (verify, repair), the
// Windows system-file repairs, and elsewhere a safety snapshot and the
// thinning of local snapshots, which cannot be undone.

import { card, irreversibleAction, panelFrame, replace, scanner, showResult } from "../lib/careKit";
import { failureText, plainDetail, readsLikeToolOutput } from "../lib/customerFacing";
import { h } from "../lib/dom";
import { useGuardedAction } from "../lib/guarded";
import { byLevel, labelledField, plural, toActionResult, type ActionResult } from "../lib/panelKit";
import type { DiskOverview, DiskVolume } from "../lib/records";
import type { Panel, PanelContext } from "./types";

const MODULE = "Rara Zavidi";

/** The volume first selected: "C:\" on Windows, "/" elsewhere, else the first one reported. */
export function initialVolume(volumes: Array<{ mountPoint: string }>, windows: boolean): string | null {
  const preferred = windows ? "C:\\" : "/";
  if (volumes.some((v) => v.mountPoint === preferred)) return preferred;
  return volumes[0]?.mountPoint ?? null;
}

const gb = (v: number): string => `${v.toFixed(1)} GB`;

export default function createDiskDoctor(ctx: PanelContext): Panel {
  const { ipc } = ctx;
  const windows = ctx.windows;
  let disposed = false;
  let selected: string | null = null;
  const guard = useGuardedAction();
  const frame = panelFrame({
    className: "disk-doctor",
    intro: byLevel(ctx.level, "Your disks, how full they are and whether they are healthy.",
      windows ? "Volumes and their health, space use and first aid: verify, repair, System File Checker and DISM."
        : "Volumes and their health, space use, first aid and local snapshots."),
    onRefresh: () => void read(),
  });
  const volumeSelect = h("select", { class: "text-field dd-select", onchange: () => { selected = volumeSelect.value || null; renderSelected(); } });
  const volumesBox = h("div", {});
  const firstAid = h("div", {});
  const outcome = h("div", { class: "dd-outcome" });
  const spaceBox = h("div", {});
  const snapshotsBox = h("div", {});
  let overview: DiskOverview | null = null;
  replace(frame.body,
    card("Volumes", volumesBox),
    card("First aid", labelledField("dd-volume", "Volume", volumeSelect), firstAid, outcome),
    h("div", { class: "dg-grid" }, spaceBox, snapshotsBox));

  const scan = scanner(frame, {
    module: MODULE,
    command: "disk_overview",
    read: () => ipc.diskOverview(),
    summary: (r) => `Disk overview — ${plural(r.volumes.length, "volume")}`,
    busyLabel: "Reading volumes…",
  });

  async function read() {
    const r = await scan.run();
    if (disposed || !r) return;
    overview = r;
    const volumes = r.volumes;
    if (selected === null || !volumes.some((v) => v.mountPoint === selected)) selected = initialVolume(volumes, windows);
    replace(volumeSelect, ...volumes.map((v) => h("option", { value: v.mountPoint, selected: v.mountPoint === selected }, `${v.mountPoint} — ${v.name || v.identifier}`)));
    volumeSelect.disabled = volumes.length === 0;
    renderVolumes(volumes, r);
    renderSelected();
    renderSpace(r);
    renderSnapshots(r);
  }

  function renderVolumes(volumes: DiskVolume[], r: DiskOverview) {
    replace(volumesBox,
      volumes.length === 0 ? h("p", { class: "muted small" }, "No volumes were reported.")
        : h("ul", { class: "care-rows" }, ...volumes.map((v) => {
          const usedPct = v.sizeGb > 0 ? Math.round((v.usedGb / v.sizeGb) * 100) : 0;
          return h("li", { class: "care-row" },
            h("div", { class: "care-row-main" },
              h("span", { class: "care-name" }, `${v.name || v.identifier}`),
              h("span", { class: "muted small care-sub" }, [v.mountPoint, v.format, ctx.level === "easy" ? "" : v.identifier].filter(Boolean).join(" · ")),
              h("span", { class: "bar-track dd-bar", role: "img", "aria-label": `${usedPct} % used` }, h("span", { class: "bar-fill", style: { width: `${Math.min(100, usedPct)}%` } }))),
            h("div", { class: "care-row-end" },
              v.readOnly ? h("span", { class: "sev-tag sev-warn" }, "Read-only") : null,
              h("span", { class: `sev-tag ${smartClass(v.smartStatus)}`, title: healthDetail(v) }, smartWord(v.smartStatus)),
              h("span", { class: "care-size" }, `${gb(v.freeGb)} free of ${gb(v.sizeGb)}`)));
        })),
      r.ntfsReadOnly.length === 0 ? null
        : h("div", { class: "banner care-warn", role: "note" }, ...r.ntfsReadOnly.map((n) => h("p", { class: "small" }, n))));
  }

  function renderSelected() {
    const v = overview ? overview.volumes.find((x) => x.mountPoint === selected) : undefined;
    const button = (label: string, run: () => void, cls = "btn btn-ghost") => h("button", { class: cls, type: "button", disabled: !selected, onclick: run }, label);
    replace(firstAid,
      v ? h("p", { class: "muted small" }, `${v.name || v.identifier}: ${smartWord(v.smartStatus)}${healthDetail(v) && ctx.level !== "easy" ? ` — ${healthDetail(v)}` : ""}`) : null,
      h("div", { class: "row dd-actions" },
        button("Verify volume", () => void verify()),
        button("Repair volume", () => void repair()),
        ...(windows
          ? [button("Run System File Checker", () => void systemRepair("sfc")), button("Run DISM health restore", () => void systemRepair("dism"))]
          : [button("Create safety snapshot", () => void snapshot()), button("Thin local snapshots", () => void thin(), "btn btn-danger")])));
  }

  function renderSpace(r: DiskOverview) {
    const rows = r.spaceBreakdown;
    const largest = Math.max(0, ...rows.map((x) => x.sizeGb));
    replace(spaceBox, rows.length === 0 ? null : card("Space use",
      h("ul", { class: "bars" }, ...rows.map((x) => h("li", {},
        h("span", { class: "bar-label" }, `${x.label} · ${gb(x.sizeGb)}`),
        h("span", { class: "bar-track" }, h("span", { class: "bar-fill", style: { width: `${largest > 0 ? Math.max(4, (x.sizeGb / largest) * 100) : 0}%` } })))))));
  }

  function renderSnapshots(r: DiskOverview) {
    if (windows) return replace(snapshotsBox);
    const apfs = r.apfsSnapshots;
    const local = r.localTmSnapshots;
    replace(snapshotsBox, card("Local snapshots",
      apfs.length + local.length === 0 ? h("p", { class: "muted small" }, "No local snapshots were found.")
        : h("ul", { class: "care-rows" },
          ...apfs.map((s) => h("li", { class: "care-row" }, h("div", { class: "care-row-main" }, h("span", { class: "care-name" }, s.name), h("span", { class: "muted small care-sub" }, s.date)))),
          ...local.map((s) => h("li", { class: "care-row" }, h("div", { class: "care-row-main" }, h("span", { class: "care-name mono" }, s)))))));
  }

  function show(result: ActionResult | null) {
    if (!result) return;
    const summary = result.summary && readsLikeToolOutput(result.summary) ? failureText(result.summary) : result.summary;
    showResult(frame, { ...result, summary });
    replace(outcome, ctx.level === "expert" && result.detail
      ? h("details", { class: "fold" }, h("summary", { class: "small" }, "Output"), h("pre", { class: "mono pre dd-output" }, result.detail))
      : null);
  }

  /** The volumes again after a change, then its result, which the re-read would otherwise clear. */
  async function afterChange(result: ActionResult | null) {
    if (!result || disposed) return;
    await read();
    if (!disposed) show(result);
  }

  // A verify changes no file but keeps the disk busy for up to 12 minutes
  // (a failing disk is loaded the whole time) and on Windows writes the
  // volume's corruption log: it is asked for first and logged as an action.
  async function verify() {
    const mountPoint = selected;
    if (!mountPoint) return;
    const result = await guard({
      module: MODULE,
      title: `Verify ${mountPoint}`,
      description: `Scans this volume for file-system errors without changing its files. It can take several minutes (up to about 12) and keeps the disk busy meanwhile, which loads a failing disk${windows ? "; Windows writes what it finds to the volume's own corruption log" : ""}.`,
      confirmLabel: "Verify volume",
      run: async () => {
        frame.busy(true, `Verifying ${mountPoint} — this can take several minutes…`);
        try {
          return toActionResult(await ipc.diskVerifyVolume({ mountPoint }));
        } finally {
          frame.busy(false);
        }
      },
    });
    if (!disposed) show(result);
  }

  async function repair() {
    const mountPoint = selected;
    if (!mountPoint) return;
    const result = await guard({
      module: MODULE,
      title: `Repair ${mountPoint}`,
      description: "Repairs file-system errors on this volume. Open files may be closed and the volume can be busy while it runs.",
      undoHint: windows ? "Roll back with the restore point made first." : "Roll back with the local snapshot made first.",
      offerSnapshot: true,
      confirmLabel: "Repair volume",
      run: async () => toActionResult(await ipc.diskRepairVolume({ mountPoint })),
    });
    await afterChange(result);
  }

  async function systemRepair(kind: "sfc" | "dism") {
    const sfc = kind === "sfc";
    show(await guard({
      module: MODULE,
      title: sfc ? "Run System File Checker" : "Run DISM health restore",
      description: sfc ? "Checks the protected Windows system files and replaces damaged ones. This can take a while."
        : "Repairs the Windows component store that System File Checker draws on. This can take a while and may download files from Windows Update.",
      undoHint: "Roll back with the restore point made first.",
      offerSnapshot: true,
      confirmLabel: sfc ? "Run System File Checker" : "Run DISM",
      run: async () => toActionResult(await (sfc ? ipc.diskSfcScannow() : ipc.diskDismRestoreHealth())),
    }));
  }

  async function snapshot() {
    const result = await guard({
      module: MODULE,
      title: "Create a safety snapshot",
      description: "Makes a local snapshot of the boot volume, to roll back to if a later change goes wrong.",
      undoHint: "Thin local snapshots removes it again.",
      confirmLabel: "Create snapshot",
      run: async () => toActionResult(await ipc.diskCreateSnapshot({ note: "VELK safety snapshot" })),
    });
    await afterChange(result);
  }

  async function thin() {
    const result = await irreversibleAction({
      module: MODULE,
      title: "Thin local snapshots",
      description: "Deletes the local snapshots kept on this computer to free space. They cannot be brought back.",
      confirmLabel: "Thin snapshots",
      subject: () => "tm-thin",
      run: (consent) => ipc.diskPurgeLocalTmSnapshots({}, consent),
    });
    await afterChange(result);
  }

  void read();
  return { el: frame.el, dispose: () => void (disposed = true) };
}

/** The health detail worth showing: none when the health was not reported (its text then only names the query). */
function healthDetail(v: DiskVolume): string {
  return smartWord(v.smartStatus) === "Health not reported" ? "" : plainDetail(v.smartDetail);
}

function smartWord(status: string): string {
  switch (status.toLowerCase()) {
    case "healthy": case "ok": case "verified": case "good": return "Healthy";
    case "warning": case "degraded": return "Needs attention";
    case "unhealthy": case "failing": case "failed": return "Failing";
    default: return "Health not reported";
  }
}

function smartClass(status: string): string {
  const w = smartWord(status);
  return w === "Healthy" ? "sev-pass" : w === "Needs attention" ? "sev-warn" : w === "Failing" ? "sev-fail" : "";
}
