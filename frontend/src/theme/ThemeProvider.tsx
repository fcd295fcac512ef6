import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { call } from "../bridge";

export type Mode = "dark" | "light" | "system";
export type Resolved = "dark" | "light";

interface Theme {
  mode: Mode;
  resolved: Resolved;
  setMode: (mode: Mode) => void;
}

const ThemeContext = createContext<Theme | null>(null);
const lightQuery = "(prefers-color-scheme: light)";

function resolve(mode: Mode): Resolved {
  if (mode === "system") return window.matchMedia(lightQuery).matches ? "light" : "dark";
  return mode;
}

export function ThemeProvider({ children }: { children: ReactNode }) {
  const [mode, setModeState] = useState<Mode>("dark");
  const [resolved, setResolved] = useState<Resolved>("dark");
  const [answered, setAnswered] = useState(false);

  useEffect(() => {
    call<string>("GetTheme").then(
      (answer) => {
        setModeState(answer === "light" || answer === "system" ? answer : "dark");
        setAnswered(true);
      },
      () => undefined,
    );
  }, []);

  useEffect(() => {
    if (!answered) return;
    const apply = () => {
      const r = resolve(mode);
      setResolved(r);
      document.documentElement.setAttribute("data-theme", r);
    };
    apply();
    if (mode !== "system") return;
    const mq = window.matchMedia(lightQuery);
    mq.addEventListener("change", apply);
    return () => mq.removeEventListener("change", apply);
  }, [mode, answered]);

  const setMode = useCallback((next: Mode) => {
    setModeState(next);
    setAnswered(true);
    call("SetTheme", next).catch(() => undefined);
  }, []);

  const value = useMemo(() => ({ mode, resolved, setMode }), [mode, resolved, setMode]);
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useTheme(): Theme {
  const ctx = useContext(ThemeContext);
  if (!ctx) throw new Error("useTheme outside ThemeProvider");
  return ctx;
}
