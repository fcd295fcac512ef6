import { useState } from "react";
import { flagChoice } from "./flags";

// The picture keeps the badge text as its alternative text; what it says to a screen reader is the
// country's name. Without a flag file, or when it fails to load, the letter badge shows.
export function FlagIcon({ alpha3code, name }: { alpha3code: string; name: string }) {
  const { src, badge } = flagChoice(alpha3code);
  const [failedSrc, setFailedSrc] = useState("");
  if (!src || failedSrc === src) return <span className="flag-badge" data-testid="flag-badge" role="img" aria-label={name}>{badge}</span>;
  return <img className="flag" src={src} alt={badge} aria-label={name} loading="lazy" width={24} height={16} draggable={false} onError={() => setFailedSrc(src)} />;
}
