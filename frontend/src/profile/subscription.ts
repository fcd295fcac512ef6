export interface User {
  email: string;
  balance: number;
  isTrial: boolean;
  daysLeft: number;
  subscriptionExpiresAt: string;
}

type T = (key: string, params?: Record<string, string | number>) => string;

// Written in the web view's own locale, not the program's language.
export function formatExpiry(text: string, locale?: string): string {
  const d = new Date(text);
  if (text === "" || Number.isNaN(d.getTime())) return text;
  return d.toLocaleDateString(locale, { day: "numeric", month: "short", year: "numeric" });
}

export function subscriptionText(user: User | null, t: T, locale?: string): string {
  if (!user) return "";
  if (user.daysLeft > 0) {
    if (user.isTrial) return t("profile.trial");
    const active = t("profile.active");
    if (!user.subscriptionExpiresAt) return active;
    return `${active} ${t("profile.activeTill", { date: formatExpiry(user.subscriptionExpiresAt, locale) })}`;
  }
  return t("profile.expired");
}

export function subscriptionColour(user: User | null): string {
  if (!user) return "var(--nuo-muted)";
  if (user.daysLeft > 14) return "var(--nuo-primary)";
  if (user.daysLeft > 3) return "#facc15";
  if (user.daysLeft > 0) return "#fb923c";
  return "var(--nuo-error)";
}
