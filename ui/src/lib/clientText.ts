// What a client never reads: remarks the commands carry for the people who
// build VELK (work still to do, design references, source paths, internal
// ids, session ids) and raw operating-system errors. A client document and
// the easy and pro pages show a plain sentence in their place; the expert
// level may fold the raw text under "Technical note"; the session log keeps
// the command's own text.

export { clientText, pageText } from "./customerFacing";
export { DEVELOPER_MARKERS, developerMarkers } from "./developerMarkers.js";
