export function Spinner({ size, colour }: { size: number; colour?: string }) {
  return <span className="spinner" style={{ width: size, height: size, ...(colour ? { borderColor: colour, borderTopColor: "transparent" } : {}) }} role="progressbar" />;
}
