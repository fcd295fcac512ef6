export interface Location {
  id: number;
  name: string;
  alpha3code: string;
  icon: string;
  isActive?: boolean;
}

export interface CustomServer {
  id: string;
  name: string;
  address: string;
  accessUrl?: string;
}

export function parsePins(text: string): string[] {
  return text.split("#").filter((p) => p !== "");
}

export function togglePin(pins: string[], code: string): string[] {
  return pins.includes(code) ? pins.filter((p) => p !== code) : [...pins, code];
}

export interface RegionRow {
  region: Location;
  pinned: boolean;
  allHeaderBefore: boolean;
}

// Regions passing the search, pinned first, each group in catalogue order; with an empty search
// the all-regions header stands before the first unpinned region.
export function visibleRegions(regions: Location[], pins: string[], query: string): RegionRow[] {
  const q = query.toLowerCase();
  const passes = regions.filter(
    (r) => q === "" || r.name.toLowerCase().includes(q) || r.alpha3code.toLowerCase().includes(q),
  );
  const isPinned = (r: Location) => pins.includes(r.alpha3code);
  const ordered = [...passes.filter(isPinned), ...passes.filter((r) => !isPinned(r))];
  return ordered.map((region, i) => {
    const pinned = isPinned(region);
    const allHeaderBefore = q === "" && !pinned && (i === 0 || isPinned(ordered[i - 1]));
    return { region, pinned, allHeaderBefore };
  });
}

export function visibleCustomServers(servers: CustomServer[], query: string): CustomServer[] {
  const q = query.toLowerCase();
  return q === "" ? servers : servers.filter((s) => s.name.toLowerCase().includes(q));
}

// The context menu stays inside the window.
export function clampMenu(x: number, y: number): { x: number; y: number } {
  return { x: Math.min(x, 300), y: Math.min(y, 600) };
}
