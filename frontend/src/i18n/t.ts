import type { Dict } from "./dict";

export type Lang = "en" | "ru";
export type Params = Record<string, string | number>;

// Looks a dotted key up in one dictionary; a missing key or a section yields the key itself.
export function translate(dict: Dict, key: string, params?: Params): string {
  let node: string | Dict | undefined = dict;
  for (const part of key.split(".")) {
    if (typeof node !== "object" || !Object.prototype.hasOwnProperty.call(node, part)) return key;
    node = node[part];
  }
  if (typeof node !== "string") return key;
  let text = node;
  if (params) {
    for (const [name, value] of Object.entries(params)) {
      text = text.split(`{{${name}}}`).join(String(value));
    }
  }
  return text;
}

export const LANG_KEY = "nuo-lang";

// The stored choice wins; else the web view's language tag; a store that cannot be read holds nothing.
export function initialLang(readStored: () => string | null, tag: string | undefined): Lang {
  let stored: string | null = null;
  try {
    stored = readStored();
  } catch {
    stored = null;
  }
  if (stored === "ru" || stored === "en") return stored;
  return tag && tag.toLowerCase().startsWith("ru") ? "ru" : "en";
}
