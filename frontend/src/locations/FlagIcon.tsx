import { useState } from "react";
import { flagChoice } from "./flags";

// The picture keeps the badge text as its alternative text; what it says to a screen reader is the
// country's name.
export function FlagIcon({ alpha3code, icon, name }: { alpha3code: string; icon: string; name: string }) {
  const { src, badge } = flagChoice(alpha3code, icon);
  const [failedSrc, setFailedSrc] = useState("");
  if (failedSrc === src) return <span className="flag-badge" data-testid="flag-badge" role="img" aria-label={name}>{badge}</span>;
  return <img className="flag" src={src} alt={badge} aria-label={name} loading="lazy" width={24} height={16} draggable={false} onError={() => setFailedSrc(src)} />;
}
