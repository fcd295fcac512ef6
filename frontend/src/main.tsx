import "./fonts";
import "./styles.css";
import { LazyMotion, domAnimation } from "framer-motion";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { ErrorScreen } from "./components/ErrorScreen";
import { I18nProvider } from "./i18n/I18nProvider";
import { RootView } from "./RootView";
import { ThemeProvider } from "./theme/ThemeProvider";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <LazyMotion features={domAnimation} strict>
      <I18nProvider>
        <ThemeProvider>
          <ErrorScreen>
            <RootView />
          </ErrorScreen>
        </ThemeProvider>
      </I18nProvider>
    </LazyMotion>
  </StrictMode>,
);
