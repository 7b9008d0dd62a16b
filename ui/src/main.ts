import "./main.css";
import { ipc } from "./lib/ipc";
import { startApp } from "./shell/app";

ipc.mainReady().catch(() => {
  // the core logs a missing ready signal and reveals the window anyway
});

const root = document.getElementById("root");
if (root) startApp(root);
