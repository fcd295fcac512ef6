export interface MockRegion {
  id: number;
  name: string;
  alpha3code: string;
  icon: string;
  isActive: boolean;
}

const r = (id: number, name: string, alpha3code: string, icon = ""): MockRegion => ({ id, name, alpha3code, icon, isActive: true });

export const defaultRegions: MockRegion[] = [
  r(1, "Netherlands", "NLD"),
  r(2, "Germany", "DEU"),
  r(3, "United States", "USA"),
  r(4, "Sweden", "SWE"),
  r(5, "Finland", "FIN"),
  r(6, "Kosovo", "XKX"),
  r(7, "Aruba", "ABW"),
  r(8, "Japan", "JPN", "https://flags.example.net/jp.png"),
  r(9, "Denmark", "DNK"),
  r(10, "United Kingdom", "GBR"),
  r(11, "Turkey", "TUR"),
  r(12, "Kazakhstan", "KAZ"),
];
