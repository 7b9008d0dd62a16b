// The singletons every part of the main page shares: the command client, the
// visit session and the wiring of the session log and the guarded action.

import { ipc } from "../lib/ipc";
import { setGuardedDeps } from "../lib/guarded";
import { isWindows } from "../lib/platform";
import { createVisitSession } from "../lib/session";
import { logEntry, setLogAppender } from "../lib/sessionLog";

setLogAppender((entry) => ipc.logAppend({ ...entry }));

export const visit = createVisitSession({
  persistSecurityFinding: (finding) => ipc.securityFindingStorePersist({ finding }),
});

setGuardedDeps({
  createSnapshot: (note) => ipc.diskCreateSnapshot({ note }),
  log: logEntry,
  windows: isWindows(),
});

export { ipc, logEntry };
