import { Fragment, useEffect, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import { call } from "../bridge";
import { AlertIcon, BinIcon, PinIcon, PlusIcon, ServerIcon } from "../components/icons";
import { Spinner } from "../components/Spinner";
import { useFocusTrap } from "../components/useFocusTrap";
import { useI18n } from "../i18n/I18nProvider";
import { AddServerDialog } from "./AddServerDialog";
import { FlagIcon } from "./FlagIcon";
import {
  clampMenu, parsePins, togglePin, visibleCustomServers, visibleRegions, type CustomServer, type Location,
} from "./regions";

type Menu = { x: number; y: number; region?: Location; server?: CustomServer } | null;

const settle = <T,>(p: Promise<T>) => p.then((value) => ({ ok: true as const, value }), () => ({ ok: false as const }));

export function LocationsScreen({ onSelect }: { onSelect: () => void }) {
  const { t } = useI18n();
  const [regions, setRegions] = useState<Location[]>([]);
  const [servers, setServers] = useState<CustomServer[]>([]);
  const [regionId, setRegionId] = useState(0);
  const [customId, setCustomId] = useState("");
  const [pins, setPins] = useState<string[]>([]);
  const [search, setSearch] = useState("");
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState("");
  const [menu, setMenu] = useState<Menu>(null);
  const [adding, setAdding] = useState(false);
  const alive = useRef(true);
  const menuBox = useRef<HTMLDivElement>(null);
  // The row that Tab enters the list at; the arrow keys move between rows.
  const [tabRow, setTabRow] = useState("");
  useFocusTrap(menuBox, () => setMenu(null), {
    active: menu !== null,
    first: () => menuBox.current?.querySelector("button"),
  });

  const load = async () => {
    setLoading(true);
    setLoadError("");
    const [locs, pinText, customs] = await Promise.all([
      settle(call<Location[] | null>("GetLocations")),
      settle(call<string>("GetPinnedRegions")),
      settle(call<CustomServer[] | null>("GetCustomServers")),
    ]);
    if (!alive.current) return;
    if (locs.ok) {
      setRegions(locs.value ?? []);
      setServers(customs.ok ? customs.value ?? [] : []);
      const text = pinText.ok && typeof pinText.value === "string" ? pinText.value : "";
      if (text !== "") setPins(parsePins(text));
    } else {
      setLoadError(t("locations.loadFailed"));
    }
    setLoading(false);
  };

  useEffect(() => {
    alive.current = true;
    void load();
    call<string>("GetCustomServerID").then(
      (id) => {
        if (!alive.current) return;
        if (id) {
          setCustomId(id);
          setRegionId(0);
        } else selectStoredRegion();
      },
      () => alive.current && selectStoredRegion(),
    );
    const closeMenu = () => setMenu(null);
    document.addEventListener("click", closeMenu);
    return () => {
      alive.current = false;
      document.removeEventListener("click", closeMenu);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  function selectStoredRegion() {
    call<number>("GetSelectedLocationID").then(
      (id) => {
        if (alive.current && id > 0) {
          setRegionId(id);
          setCustomId("");
        }
      },
      () => undefined,
    );
  }

  const pickRegion = async (region: Location) => {
    setRegionId(region.id);
    setCustomId("");
    try {
      await call("SetSelectedLocationID", region.id);
      if (regions.some((r) => r.id === region.id)) await call("SetSelectedLocationName", region.name);
    } catch {
      // the choice is shown all the same
    }
    if (alive.current) onSelect();
  };

  const pickServer = async (server: CustomServer) => {
    setCustomId(server.id);
    setRegionId(0);
    try {
      await call("SelectCustomServer", server.id);
    } catch {
      // the choice is shown all the same
    }
    if (alive.current) onSelect();
  };

  const openMenu = (e: MouseEvent, target: { region?: Location; server?: CustomServer }) => {
    e.preventDefault();
    e.stopPropagation();
    setMenu({ ...clampMenu(e.clientX, e.clientY), ...target });
  };

  // The menu key, or Shift+F10, opens a row's menu beside the row.
  const menuKey = (e: KeyboardEvent<HTMLElement>, target: { region?: Location; server?: CustomServer }) => {
    if (e.key !== "ContextMenu" && !(e.shiftKey && e.key === "F10")) return;
    e.preventDefault();
    const r = e.currentTarget.getBoundingClientRect();
    setMenu({ ...clampMenu(r.left + 24, r.bottom - 4), ...target });
  };

  const arrowKeys = (e: KeyboardEvent<HTMLDivElement>) => {
    const rows = [...e.currentTarget.querySelectorAll<HTMLElement>(".row")];
    const at = rows.indexOf(document.activeElement as HTMLElement);
    if (at < 0) return;
    const to = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: rows.length - 1 }[e.key];
    if (to === undefined) return;
    e.preventDefault();
    rows[Math.max(0, Math.min(rows.length - 1, to))].focus();
  };

  const pinOrUnpin = (region: Location) => {
    const next = togglePin(pins, region.alpha3code);
    setPins(next);
    setMenu(null);
    call("SetPinnedRegions", next.join("#")).catch(() => undefined);
  };

  const remove = async (server: CustomServer) => {
    try {
      await call("RemoveCustomServer", server.id);
    } catch {
      return;
    }
    if (!alive.current) return;
    setServers((list) => list.filter((s) => s.id !== server.id));
    setCustomId((id) => (id === server.id ? "" : id));
    setMenu(null);
  };

  const reloadServers = () => {
    call<CustomServer[] | null>("GetCustomServers").then(
      (list) => alive.current && setServers(list ?? []),
      () => alive.current && setServers([]),
    );
  };

  const shownServers = visibleCustomServers(servers, search);
  const rows = visibleRegions(regions, pins, search);
  const ready = !loading && loadError === "";
  const rowKeys = [...shownServers.map((s) => `s:${s.id}`), ...rows.map((r) => `r:${r.region.id}`)];
  const selectedKey = customId !== "" ? `s:${customId}` : `r:${regionId}`;
  const entryRow = rowKeys.includes(tabRow) ? tabRow : rowKeys.includes(selectedKey) ? selectedKey : rowKeys[0];
  const rowFocus = (key: string) => ({ tabIndex: key === entryRow ? 0 : -1, onFocus: () => setTabRow(key) });

  return (
    <div className="locations">
      <div className="loc-header">
        <div className="loc-title-row">
          <h1 className="loc-title display">{t("locations.title")}</h1>
          <button type="button" className="add-server-btn" onClick={() => setAdding(true)} data-testid="add-server">
            <PlusIcon size={14} />
            <span>{t("locations.addServer")}</span>
          </button>
        </div>
        <input className="field search-field" value={search} placeholder={t("locations.search")} aria-label={t("locations.search")} data-testid="search"
          onChange={(e) => setSearch(e.target.value)} />
      </div>
      <div className="loc-list" data-testid="loc-list" onKeyDown={arrowKeys}>
        {loading && <div className="loc-loading"><Spinner size={24} label={t("a11y.loading")} /></div>}
        {loadError !== "" && (
          <div className="loc-error" data-testid="loc-error">
            <div className="loc-error-badge"><AlertIcon size={24} /></div>
            <p role="alert">{loadError}</p>
            <button type="button" className="retry-pill" onClick={() => void load()}>{t("locations.retry")}</button>
          </div>
        )}
        {ready && shownServers.length > 0 && (
          <>
            <h2 className="section-header"><ServerIcon size={12} className="primary" /><span>{t("locations.customServers")}</span><i /></h2>
            {shownServers.map((s) => (
              <button key={s.id} type="button" className={`row${s.id === customId ? " selected" : ""}`} data-testid="server-row"
                aria-current={s.id === customId || undefined} {...rowFocus(`s:${s.id}`)} onKeyDown={(e) => menuKey(e, { server: s })}
                onClick={() => void pickServer(s)} onContextMenu={(e) => openMenu(e, { server: s })}>
                <span className="server-box" aria-hidden="true"><ServerIcon size={16} /></span>
                <span className="row-name">
                  {s.name}
                  {s.address !== "" && <span className="muted">{" — "}{s.address}</span>}
                </span>
                <span className="row-radio" aria-hidden="true"><span /></span>
              </button>
            ))}
          </>
        )}
        {ready && search === "" && rows.some((r) => r.pinned) && (
          <h2 className="section-header"><PinIcon size={12} className="primary" /><span>{t("locations.pinned")}</span><i /></h2>
        )}
        {ready && rows.length === 0 && shownServers.length === 0 && (
          <p className="loc-empty" data-testid="no-locations">{t("locations.noLocations")}</p>
        )}
        {rows.map(({ region, pinned, allHeaderBefore }) => (
          <Fragment key={region.id}>
            {allHeaderBefore && <h2 className="section-header all-header"><span>{t("locations.allLocations")}</span><i /></h2>}
            <button type="button" className={`row${region.id === regionId && customId === "" ? " selected" : ""}`}
              data-testid="region-row" data-code={region.alpha3code} data-pinned={pinned ? "1" : "0"}
              aria-current={(region.id === regionId && customId === "") || undefined}
              {...rowFocus(`r:${region.id}`)} onKeyDown={(e) => menuKey(e, { region })}
              onClick={() => void pickRegion(region)} onContextMenu={(e) => openMenu(e, { region })}>
              {pinned && <PinIcon size={14} className="primary" />}
              <FlagIcon alpha3code={region.alpha3code} name={region.name} />
              {/* the flag already tells a screen reader the country's name */}
              <span className="row-name" aria-hidden="true">{region.name}</span>
              <span className="row-radio" aria-hidden="true"><span /></span>
            </button>
          </Fragment>
        ))}
      </div>
      {menu && (
        <div className="context-menu" style={{ left: menu.x, top: menu.y }} data-testid="context-menu" onClick={(e) => e.stopPropagation()}
          ref={menuBox} role="menu" aria-label={menu.region?.name ?? menu.server?.name}>
          {menu.region ? (
            <button type="button" className="menu-item" role="menuitem" onClick={() => pinOrUnpin(menu.region!)}>
              <PinIcon size={16} className={pins.includes(menu.region.alpha3code) ? "error" : "primary"} />
              <span>{t(pins.includes(menu.region.alpha3code) ? "locations.unpin" : "locations.pin")}</span>
            </button>
          ) : (
            <button type="button" className="menu-item danger" role="menuitem" onClick={() => void remove(menu.server!)}>
              <BinIcon size={16} />
              <span>{t("locations.deleteServer")}</span>
            </button>
          )}
        </div>
      )}
      <AddServerDialog open={adding} onClose={() => setAdding(false)} onSaved={reloadServers} />
    </div>
  );
}
