import { AnimatePresence, m } from "framer-motion";
import { useEffect, useRef, useState } from "react";
import { call, on } from "./bridge";
import { NavBar, tabOrder, type Tab } from "./components/NavBar";
import { Spinner } from "./components/Spinner";
import { TitleBar } from "./components/TitleBar";
import { HomeScreen } from "./home/HomeScreen";
import { LocationsScreen } from "./locations/LocationsScreen";
import { ProfileScreen } from "./profile/ProfileScreen";
import { SignInScreen } from "./signin/SignInScreen";

const slide = {
  enter: (dir: number) => ({ x: 60 * dir, opacity: 0 }),
  center: { x: 0, opacity: 1 },
  exit: (dir: number) => ({ x: -60 * dir, opacity: 0 }),
};

export function RootView() {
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
  const direction = tabOrder.indexOf(tab) > prevIndex.current ? 1 : -1;

  if (loading) {
    return (
      <div className="loading-view" data-testid="loading">
        <Spinner size={32} />
      </div>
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
      <div className="content">
        <AnimatePresence mode="wait" initial={false} custom={direction}>
          <m.div key={tab} className="screen" custom={direction} variants={slide}
            initial="enter" animate="center" exit="exit" transition={{ duration: 0.2, ease: "easeInOut" }}>
            {tab === "main" && <HomeScreen />}
            {tab === "locations" && <LocationsScreen onSelect={() => open("main")} />}
            {tab === "profile" && <ProfileScreen />}
          </m.div>
        </AnimatePresence>
      </div>
      <NavBar tab={tab} onOpen={open} />
    </div>
  );
}
