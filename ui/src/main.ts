import "./main.css";
import { invoke } from "./client";

const status = document.getElementById("status");

invoke("main_ready")
  .then(() => {
    if (status) status.textContent = "Ready";
  })
  .catch((error: unknown) => {
    if (status) status.textContent = error instanceof Error ? error.message : String(error);
  });
