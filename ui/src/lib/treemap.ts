// A treemap of a two-level tree (groups of sized items): each item a box
// whose area is its size, laid out by d3-hierarchy's squarified treemap,
// with the same figures as a list for screen readers.

import { hierarchy, treemap, treemapSquarify } from "d3-hierarchy";
import { h } from "./dom";
import { formatBytes } from "./panelKit";

export interface TreeItem { name: string; bytes: number; detail?: string }
export interface TreeGroup { label: string; items: TreeItem[] }

export interface TreeBox { group: number; label: string; name: string; bytes: number; x0: number; y0: number; x1: number; y1: number }

/** The boxes of the items with a size, in a `width` × `height` area (percent units by default). */
export function treemapBoxes(groups: TreeGroup[], width = 100, height = 100): TreeBox[] {
  type Node = { name: string; bytes: number; group: number; label: string; children?: Node[] };
  const root: Node = {
    name: "", bytes: 0, group: -1, label: "",
    children: groups.map((g, gi) => ({
      name: g.label, bytes: 0, group: gi, label: g.label,
      children: g.items.filter((i) => i.bytes > 0).map((i) => ({ name: i.name, bytes: i.bytes, group: gi, label: g.label })),
    })).filter((g) => (g.children?.length ?? 0) > 0),
  };
  const tree = hierarchy(root).sum((d) => (d.children ? 0 : d.bytes)).sort((a, b) => (b.value ?? 0) - (a.value ?? 0));
  const laid = treemap<Node>().tile(treemapSquarify).size([width, height]).paddingInner(0.4).paddingOuter(0)(tree);
  return laid.leaves().filter((l) => l.depth === 2).map((l) => ({
    group: l.data.group, label: l.data.label, name: l.data.name, bytes: l.data.bytes, x0: l.x0, y0: l.y0, x1: l.x1, y1: l.y1,
  }));
}

/** The treemap view with its legend and its text equivalent. */
export function treemapView(groups: TreeGroup[], title: string): HTMLElement | null {
  const boxes = treemapBoxes(groups);
  if (boxes.length === 0) return null;
  const total = boxes.reduce((n, b) => n + b.bytes, 0);
  const shown = groups.map((g, gi) => ({ g, gi, bytes: boxes.filter((b) => b.group === gi).reduce((n, b) => n + b.bytes, 0) })).filter((x) => x.bytes > 0);
  return h("figure", { class: "treemap-figure" },
    h("div", { class: "treemap", "aria-hidden": "true" }, ...boxes.map((b) =>
      h("div", {
        class: `treemap-box tm-group-${b.group % 6}`,
        title: `${b.label} · ${b.name} · ${formatBytes(b.bytes)}`,
        style: { left: `${b.x0}%`, top: `${b.y0}%`, width: `${b.x1 - b.x0}%`, height: `${b.y1 - b.y0}%` },
      }, (b.x1 - b.x0) * (b.y1 - b.y0) > 60 ? h("span", { class: "treemap-label" }, `${b.name} · ${formatBytes(b.bytes)}`) : null))),
    h("figcaption", { class: "treemap-legend small" }, ...shown.map((x) =>
      h("span", { class: "treemap-key" }, h("span", { class: `treemap-swatch tm-group-${x.gi % 6}`, "aria-hidden": "true" }), `${x.g.label} · ${formatBytes(x.bytes)}`))),
    h("ul", { class: "visually-hidden", "aria-label": `${title}: ${formatBytes(total)} in ${boxes.length} files` }, ...shown.map((x) =>
      h("li", {}, `${x.g.label}, ${formatBytes(x.bytes)}: `, boxes.filter((b) => b.group === x.gi).map((b) => `${b.name} ${formatBytes(b.bytes)}`).join(", ")))));
}
