import type { ComponentType } from "react";
import { useI18n } from "../i18n/I18nProvider";
import { GlobeIcon, HouseIcon, PersonIcon } from "./icons";

export type Tab = "main" | "locations" | "profile";
export const tabOrder: Tab[] = ["main", "locations", "profile"];

const buttons: { tab: Tab; key: string; icon: ComponentType<{ size?: number }> }[] = [
  { tab: "main", key: "nav.home", icon: HouseIcon },
  { tab: "locations", key: "nav.locations", icon: GlobeIcon },
  { tab: "profile", key: "nav.profile", icon: PersonIcon },
];

export function NavBar({ tab, onOpen }: { tab: Tab; onOpen: (tab: Tab) => void }) {
  const { t } = useI18n();
  return (
    <nav className="navbar">
      {buttons.map(({ tab: b, key, icon: I }) => (
        <button key={b} type="button" className={`nav-btn${b === tab ? " active" : ""}`} data-tab={b}
          aria-current={b === tab ? "page" : undefined} onClick={() => onOpen(b)}>
          <I size={20} />
          <span>{t(key)}</span>
        </button>
      ))}
    </nav>
  );
}
