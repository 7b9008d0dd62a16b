// The PDF renderer: a report document (a pdfmake document definition) in,
// the bytes of the PDF out. pdfmake and the fonts are loaded the first time a
// report is rendered, so they never weigh on the shell's start.

import type { TDocumentDefinitions } from "pdfmake/interfaces";

export type PdfDocument = TDocumentDefinitions;

interface PdfMake {
  createPdf(doc: PdfDocument): { getBuffer(): Promise<Uint8Array> };
  addVirtualFileSystem(vfs: Record<string, string | { data: string; encoding?: string }>): void;
  setFonts(fonts: unknown): void;
  setUrlAccessPolicy(policy: (url: string) => boolean): void;
}

let loading: Promise<PdfMake> | null = null;

function base64(bytes: Uint8Array): string {
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

async function fetchFont(url: string): Promise<string> {
  const response = await fetch(url);
  if (!response.ok) throw new Error(`The report font ${url} could not be loaded (HTTP ${response.status}).`);
  return base64(new Uint8Array(await response.arrayBuffer()));
}

async function load(): Promise<PdfMake> {
  const [pdfmakeModule, fonts] = await Promise.all([import("pdfmake/build/pdfmake"), import("./pdfFonts")]);
  const pdfMake = ((pdfmakeModule as { default?: unknown }).default ?? pdfmakeModule) as PdfMake;
  const files = await Promise.all(Object.entries(fonts.FONT_FILES).map(async ([name, url]) => [name, await fetchFont(url)] as const));
  pdfMake.addVirtualFileSystem(Object.fromEntries(files));
  pdfMake.setFonts(fonts.FONT_FAMILIES);
  // A report holds only what the page puts in it: nothing is fetched from a URL.
  pdfMake.setUrlAccessPolicy(() => false);
  return pdfMake;
}

function renderer(): Promise<PdfMake> {
  loading ??= load().catch((error: unknown) => {
    loading = null;
    throw error;
  });
  return loading;
}

/** Renders a report document to the bytes of a PDF file. */
export async function renderPdf(doc: PdfDocument): Promise<Uint8Array> {
  const pdfMake = await renderer();
  const buffer = await pdfMake.createPdf(doc).getBuffer();
  return new Uint8Array(buffer.buffer, buffer.byteOffset, buffer.byteLength);
}
