// The page's one way to the back end: calls by method name with positional arguments, events by
// name, and the window shell's services. The desktop hosts inject window.__nuoHost; without one the
// mock host stands in, in development and test builds only: a production page without its host
// shows the error screen.
import { installMockHost } from "./mock/mockHost";

export interface NuoHost {
  post(jsonText: string): void;
  platform?: string; // the system's name as the page shows it, e.g. "Linux"
}

declare global {
  interface Window {
    __nuoHost?: NuoHost;
    __nuoReceive?: (jsonText: string) => void;
  }
}

type Pending = { resolve: (v: unknown) => void; reject: (e: unknown) => void };
type Handler = (data: unknown) => void;

let nextId = 1;
const pending = new Map<number, Pending>();
const listeners = new Map<string, Set<Handler>>();

function receive(jsonText: string): void {
  let msg: { id?: number; result?: unknown; error?: unknown; event?: string; data?: unknown };
  try {
    msg = JSON.parse(jsonText);
  } catch {
    return;
  }
  if (typeof msg.event === "string") {
    for (const h of [...(listeners.get(msg.event) ?? [])]) h(msg.data);
    return;
  }
  if (typeof msg.id !== "number") return;
  const p = pending.get(msg.id);
  if (!p) return;
  pending.delete(msg.id);
  if ("error" in msg) p.reject(msg.error);
  else p.resolve(msg.result ?? null);
}

window.__nuoReceive = receive;
if (!window.__nuoHost && (import.meta.env.DEV || import.meta.env.MODE === "test")) installMockHost();

// Throws while the page has no host, so that the error screen shows instead of a signed-out page.
export function requireHost(): void {
  if (!window.__nuoHost) throw new Error("The NUO VPN program is not available. Start NUO VPN to use this page.");
}

export function hostPlatform(): string {
  return window.__nuoHost?.platform || "Windows";
}

function send(request: Record<string, unknown>): Promise<unknown> {
  const id = nextId++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    try {
      window.__nuoHost!.post(JSON.stringify({ id, ...request }));
    } catch (e) {
      pending.delete(id);
      reject(e);
    }
  });
}

export function call<T = unknown>(method: string, ...args: unknown[]): Promise<T> {
  return send({ method, args }) as Promise<T>;
}

export function on(event: string, handler: Handler): () => void {
  let set = listeners.get(event);
  if (!set) listeners.set(event, (set = new Set()));
  set.add(handler);
  return () => {
    set!.delete(handler);
  };
}

export const shell = {
  hide: () => send({ shell: "hide" }).catch(() => undefined),
  minimise: () => send({ shell: "minimise" }).catch(() => undefined),
  startDrag: () => send({ shell: "startDrag" }).catch(() => undefined),
  clipboardRead: () => send({ shell: "clipboardRead" }) as Promise<string>,
};

export { failureText } from "./failure";
