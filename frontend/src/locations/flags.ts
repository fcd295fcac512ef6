import { alpha3ToAlpha2 } from "./alpha3";

// The flag-image service's host is a build setting (VITE_FLAG_HOST).
export const FLAG_HOST: string = import.meta.env.VITE_FLAG_HOST || "https://flagcdn.com";

export interface FlagChoice {
  src: string;
  badge: string;
}

// The page's Content Security Policy admits pictures from the page, data: and the flag service
// only: a row's own picture is used when it comes from the service, and the service's picture for
// the country otherwise.
export function flagChoice(alpha3code: string, icon: string, host: string = FLAG_HOST): FlagChoice {
  const a2 = alpha3ToAlpha2[alpha3code.toUpperCase()] ?? alpha3code.slice(0, 2);
  const src = /^https?:\/\//.test(icon) && originOf(icon) === originOf(host) ? icon : `${host}/w40/${a2.toLowerCase()}.png`;
  return { src, badge: a2.toUpperCase() };
}

function originOf(url: string): string | null {
  try {
    return new URL(url).origin;
  } catch {
    return null;
  }
}
