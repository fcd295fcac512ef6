import { useTheme } from "../theme/ThemeProvider";

export function Logo({ full, height, className }: { full?: boolean; height: number; className?: string }) {
  const { resolved } = useTheme();
  const src = `${import.meta.env.BASE_URL}nuo_logo_${resolved}${full ? "_full" : ""}.svg`;
  return <img src={src} alt="NUO VPN" height={height} draggable={false} className={className} style={{ height }} />;
}
