// Texts of the native side that the page shows in the user's language. A text that starts with
// one of them shows as its translation; what follows after ": " (the cause) is left out.
const known: ReadonlyArray<readonly [string, string]> = [
  ["The VPN server does not respond", "main.serverNoResponse"],
  ["The VPN server stopped responding", "main.serverStoppedResponding"],
];

export function localizeNative(text: string, t: (key: string) => string): string {
  for (const [english, key] of known) {
    if (text === english || text.startsWith(`${english}: `)) return t(key);
  }
  return text;
}
