// What the shell hands to a panel and what a panel gives back.

import type { IpcClient } from "../lib/ipc";
import type { Level, ModuleInfo } from "../lib/modules";
import type { VisitSessionStore } from "../lib/session";

export interface PanelContext {
  module: ModuleInfo;
  level: Level;
  windows: boolean;
  /** The command client. */
  ipc: IpcClient;
  /** The visit session the whole page shares. */
  visit: VisitSessionStore;
}

export interface Panel {
  el: HTMLElement;
  /** Called when the panel is dropped: timers and listeners end here. */
  dispose?: () => void;
  /** The shell asks for a run (Full System Scan only). */
  requestRun?: () => void;
}

/** What the whole page shares with every panel. */
export type PageContext = Pick<PanelContext, "ipc" | "visit">;

export type PanelFactory = (ctx: PanelContext) => Panel;
