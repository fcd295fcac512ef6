import "./fonts";
import "./styles.css";
import { LazyMotion, domAnimation } from "framer-motion";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { requireHost } from "./bridge";
import { ErrorScreen } from "./components/ErrorScreen";
import { I18nProvider } from "./i18n/I18nProvider";
import { RootView } from "./RootView";
import { ThemeProvider } from "./theme/ThemeProvider";

function Hosted() {
  requireHost();
  return <RootView />;
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <LazyMotion features={domAnimation} strict>
      <I18nProvider>
        <ThemeProvider>
          <ErrorScreen>
            <Hosted />
          </ErrorScreen>
        </ThemeProvider>
      </I18nProvider>
    </LazyMotion>
  </StrictMode>,
);
