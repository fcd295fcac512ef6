import { useState } from "react";
import { flagChoice } from "./flags";

export function FlagIcon({ alpha3code, icon }: { alpha3code: string; icon: string }) {
  const { src, badge } = flagChoice(alpha3code, icon);
  const [failedSrc, setFailedSrc] = useState("");
  if (failedSrc === src) return <span className="flag-badge" data-testid="flag-badge">{badge}</span>;
  return <img className="flag" src={src} alt={badge} loading="lazy" width={24} height={16} draggable={false} onError={() => setFailedSrc(src)} />;
}
