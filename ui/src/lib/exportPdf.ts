// One way to save a report: render it to bytes, ask where with the save
// dialog (the default name and a PDF filter), write the bytes. The caller logs
// a saved export; a cancelled dialog writes nothing, and a failed render or
// write comes back as "failed" with its text, so nothing is logged as exported.

import { saveBytesAs, type SaveOutcome } from "./files";
import { renderPdf, type PdfDocument } from "./pdf";

export type { SaveOutcome } from "./files";

export const PDF_FILTER = { name: "PDF", extensions: ["pdf"] };

export async function exportPdf(o: { doc: PdfDocument; title: string; defaultName: string }): Promise<SaveOutcome> {
  let bytes: Uint8Array;
  try {
    bytes = await renderPdf(o.doc);
  } catch (error) {
    return { outcome: "failed", error: error instanceof Error ? error.message : String(error) };
  }
  return saveBytesAs({ title: o.title, defaultName: o.defaultName, filters: [PDF_FILTER], bytes });
}
