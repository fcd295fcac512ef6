// Texts of the native side that the page shows in the user's language. A text that starts with
// one of them shows as its translation; what follows after ": " (the cause) is left out. A
// reconnect that gave up names its last try's reason after "Reconnect failed: ".
const known: ReadonlyArray<readonly [string, string]> = [
  ["The VPN server does not respond", "main.serverNoResponse"],
  ["The VPN server stopped responding", "main.serverStoppedResponding"],
];
const reconnectFailed = "Reconnect failed: ";

type Translate = (key: string, params?: Record<string, string>) => string;

export function localizeNative(text: string, t: Translate): string {
  for (const [english, key] of known) {
    if (text === english || text.startsWith(`${english}: `)) return t(key);
  }
  if (text.startsWith(reconnectFailed)) {
    const reason = text.slice(reconnectFailed.length);
    const localized = localizeNative(reason, t);
    if (localized !== reason) return t("resilience.reconnectFailed", { reason: localized });
  }
  return text;
}
