// The font files embedded into every PDF this program makes. Loaded only
// with the PDF renderer: the URLs point at assets of the build, fetched the
// first time a report is rendered.
//
// Lato (body text, regular and bold) is the system's TrueType package, which
// covers the accented Latin a client's name may hold; Raleway (headings) is
// the font package's Latin set; the serif of the titles is Caladea, the
// TrueType serif of the system's package fonts-crosextra-caladea, embedded
// like the others.

import latoRegular from "velk-lato/Lato-Regular.ttf?url";
import latoBold from "velk-lato/Lato-Bold.ttf?url";
import caladeaRegular from "velk-caladea/Caladea-Regular.ttf?url";
import caladeaBold from "velk-caladea/Caladea-Bold.ttf?url";
import caladeaItalic from "velk-caladea/Caladea-Italic.ttf?url";
import caladeaBoldItalic from "velk-caladea/Caladea-BoldItalic.ttf?url";
import ralewayRegular from "@fontsource/raleway/files/raleway-latin-400-normal.woff?url";
import ralewaySemibold from "@fontsource/raleway/files/raleway-latin-600-normal.woff?url";

export const FONT_FILES: Record<string, string> = {
  "Lato-Regular.ttf": latoRegular,
  "Lato-Bold.ttf": latoBold,
  "Raleway-Regular.woff": ralewayRegular,
  "Raleway-SemiBold.woff": ralewaySemibold,
  "Caladea-Regular.ttf": caladeaRegular,
  "Caladea-Bold.ttf": caladeaBold,
  "Caladea-Italic.ttf": caladeaItalic,
  "Caladea-BoldItalic.ttf": caladeaBoldItalic,
};

export const FONT_FAMILIES = {
  Lato: { normal: "Lato-Regular.ttf", bold: "Lato-Bold.ttf", italics: "Lato-Regular.ttf", bolditalics: "Lato-Bold.ttf" },
  Raleway: { normal: "Raleway-Regular.woff", bold: "Raleway-SemiBold.woff", italics: "Raleway-Regular.woff", bolditalics: "Raleway-SemiBold.woff" },
  Serif: { normal: "Caladea-Regular.ttf", bold: "Caladea-Bold.ttf", italics: "Caladea-Italic.ttf", bolditalics: "Caladea-BoldItalic.ttf" },
};
