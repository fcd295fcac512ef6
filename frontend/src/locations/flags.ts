import { alpha3ToAlpha2 } from "./alpha3.ts";

export interface FlagChoice {
  src: string; // "" when the page carries no flag for the code
  badge: string;
}

// The build writes one picture per country of the alpha-3 table under this name in the page's
// own files (plugins/flagFiles.ts).
export const flagFileName = (alpha2: string): string => `flags/${alpha2.toLowerCase()}.svg`;

// The page's own flag for the country, from the page's origin. A row's own picture address from
// the account service is not used: a picture from elsewhere would tell that host who runs this
// program and which regions they look at. A code outside the table gets the letter badge.
export function flagChoice(alpha3code: string): FlagChoice {
  const a2 = alpha3ToAlpha2[alpha3code.toUpperCase()];
  if (!a2) return { src: "", badge: alpha3code.slice(0, 2).toUpperCase() };
  return { src: `/${flagFileName(a2)}`, badge: a2 };
}
