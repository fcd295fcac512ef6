export type Factor = "email" | "app";

const networkMarkers = ["network_error", "retries exhausted", "TLS handshake", "connection refused", "no such host"];

export function isNetworkFailure(message: string): boolean {
  return networkMarkers.some((m) => message.includes(m));
}

// The factors offered by a "2fa_required:<list>" failure; none named means both.
export function offeredFactors(message: string): Factor[] {
  const pieces = message.split(":");
  const list = pieces.length >= 2 ? pieces.slice(1).join(":") : "";
  const out: Factor[] = [];
  if (list.includes("email")) out.push("email");
  if (list.includes("app")) out.push("app");
  return out.length > 0 ? out : ["email", "app"];
}

export function codeLength(factor: Factor): number {
  return factor === "email" ? 4 : 6;
}

export function filterCode(text: string, factor: Factor): string {
  return text.replace(/[^0-9]/g, "").slice(0, codeLength(factor));
}
