import { AnimatePresence, m } from "framer-motion";
import { useEffect, useRef, useState } from "react";
import { call, on } from "./bridge";
import { NavBar, tabOrder, type Tab } from "./components/NavBar";
import { Spinner } from "./components/Spinner";
import { TitleBar } from "./components/TitleBar";
import { HomeScreen } from "./home/HomeScreen";
import { useI18n } from "./i18n/I18nProvider";
import { LocationsScreen } from "./locations/LocationsScreen";
import { ProfileScreen } from "./profile/ProfileScreen";
import { SignInScreen } from "./signin/SignInScreen";

const slide = {
  enter: (dir: number) => ({ x: 60 * dir, opacity: 0 }),
  center: { x: 0, opacity: 1 },
  exit: (dir: number) => ({ x: -60 * dir, opacity: 0 }),
};

export function RootView() {
  const { t } = useI18n();
  const [loading, setLoading] = useState(true);
  const [signedIn, setSignedIn] = useState(false);
  const [tab, setTab] = useState<Tab>("main");
  const prevIndex = useRef(0);

  useEffect(() => {
    call<boolean>("IsLoggedIn").then(
      (answer) => {
        setSignedIn(answer === true);
        setLoading(false);
      },
      () => setLoading(false),
    );
    return on("auth:loggedin", (data) => setSignedIn(data === true));
  }, []);

  const open = (next: Tab) => {
    if (next === tab) return;
    prevIndex.current = tabOrder.indexOf(tab);
    setTab(next);
  };
  // A pick on the locations screen opens the home tab and takes the focused row away with it; the
  // keyboard goes on from the home tab's button.
  const showHome = () => {
    const hadFocus = document.querySelector(".content")?.contains(document.activeElement);
    open("main");
    if (hadFocus) document.querySelector<HTMLElement>('.navbar [data-tab="main"]')?.focus();
  };
  const direction = tabOrder.indexOf(tab) > prevIndex.current ? 1 : -1;

  if (loading) {
    return (
      <main className="loading-view" data-testid="loading" aria-busy="true">
        <h1 className="sr-only">NUO VPN</h1>
        <Spinner size={32} label={t("a11y.loading")} />
      </main>
    );
  }
  if (!signedIn) {
    return (
      <div className="layout">
        <TitleBar />
        <SignInScreen />
      </div>
    );
  }
  return (
    <div className="layout">
      <TitleBar />
      <main className="content">
        <AnimatePresence mode="wait" initial={false} custom={direction}>
          <m.div key={tab} className="screen" custom={direction} variants={slide}
            initial="enter" animate="center" exit="exit" transition={{ duration: 0.2, ease: "easeInOut" }}>
            {tab === "main" && <HomeScreen />}
            {tab === "locations" && <LocationsScreen onSelect={showHome} />}
            {tab === "profile" && <ProfileScreen />}
          </m.div>
        </AnimatePresence>
      </main>
      <NavBar tab={tab} onOpen={open} />
    </div>
  );
}
