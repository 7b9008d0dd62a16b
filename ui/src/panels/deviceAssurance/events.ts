// The events of a case, newest first.

import { card, replace } from "../../lib/careKit";
import { readsLikeToolOutput } from "../../lib/customerFacing";
import { h } from "../../lib/dom";
import { plainStateWords, when, muted, type CaseWork } from "./shared";

export function createEventsStep(work: CaseWork) {
  const { expert } = work;

  const eventsBody = h("div", {});
  const eventsCard = card("Case events", eventsBody);

  /** An event's detail as it stands; at pro a tool's raw output is left out rather than shown. */
  function eventDetail(detail: string): string {
    return expert || !readsLikeToolOutput(detail) ? detail : "";
  }

  function renderEvents() {
    if (work.events.length === 0) {
      replace(eventsBody, muted("No events."));
      return;
    }
    const shown = [...work.events].reverse();
    replace(eventsBody, h("ul", { class: "care-rows da-events" }, ...shown.map((e) => h("li", { class: "care-row" },
      h("div", { class: "care-row-main" },
        h("span", { class: "care-name care-wrap" }, plainStateWords(e.summary)),
        h("span", { class: "muted small care-sub care-wrap" }, [when(e.at), e.kind.replace(/_/g, " "), e.operator, eventDetail(e.detail)].filter(Boolean).join(" · ")))))));
  }

  return { card: eventsCard, render: renderEvents };
}
