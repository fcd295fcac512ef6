import type { SVGProps } from "react";

type P = SVGProps<SVGSVGElement> & { size?: number };

function Icon({ size = 16, children, ...rest }: P) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={2}
      strokeLinecap="round" strokeLinejoin="round" aria-hidden="true" {...rest}>
      {children}
    </svg>
  );
}

export const HouseIcon = (p: P) => (
  <Icon {...p}><path d="M3 10.5 12 3l9 7.5" /><path d="M5 9.5V21h14V9.5" /><path d="M10 21v-6h4v6" /></Icon>
);
export const GlobeIcon = (p: P) => (
  <Icon {...p}><circle cx="12" cy="12" r="9" /><path d="M3 12h18" /><path d="M12 3a14 14 0 0 1 0 18a14 14 0 0 1 0-18" /></Icon>
);
export const PersonIcon = (p: P) => (
  <Icon {...p}><circle cx="12" cy="8" r="4" /><path d="M4 21a8 8 0 0 1 16 0" /></Icon>
);
export const AlertIcon = (p: P) => (
  <Icon {...p}><circle cx="12" cy="12" r="10" /><path d="M12 7v6" /><path d="M12 16.5v.5" /></Icon>
);
export const PlusIcon = (p: P) => (
  <Icon {...p}><path d="M12 5v14" /><path d="M5 12h14" /></Icon>
);
export const PinIcon = (p: P) => (
  <Icon {...p}><path d="M9 4h6l-1 6 3 3H7l3-3z" /><path d="M12 13v8" /></Icon>
);
export const ServerIcon = (p: P) => (
  <Icon {...p}><rect x="3" y="4" width="18" height="7" rx="2" /><rect x="3" y="13" width="18" height="7" rx="2" /><path d="M7 7.5h.01" /><path d="M7 16.5h.01" /></Icon>
);
export const BinIcon = (p: P) => (
  <Icon {...p}><path d="M4 7h16" /><path d="M9 7V4h6v3" /><path d="M6 7l1 13h10l1-13" /></Icon>
);
export const ArrowDownIcon = (p: P) => (
  <Icon {...p}><path d="M12 4v16" /><path d="M6 14l6 6 6-6" /></Icon>
);
export const ArrowUpIcon = (p: P) => (
  <Icon {...p}><path d="M12 20V4" /><path d="M6 10l6-6 6 6" /></Icon>
);
export const UpdateIcon = (p: P) => (
  <Icon {...p}><path d="M12 16V4" /><path d="M7 9l5-5 5 5" /><path d="M4 20h16" /></Icon>
);
export const PowerIcon = (p: P) => (
  <Icon {...p}><path d="M7.1 6.6a7.5 7.5 0 1 0 9.8 0" /><path d="M12 3v8" /></Icon>
);
