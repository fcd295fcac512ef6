// How every screen shows a failed call: the text itself, else its message, else the fallback.
export function failureText(failure: unknown, fallback: string): string {
  if (typeof failure === "string") return failure !== "" ? failure : fallback;
  if (failure && typeof failure === "object" && "message" in failure) {
    const m = (failure as { message: unknown }).message;
    if (typeof m === "string" && m !== "") return m;
  }
  return fallback;
}
