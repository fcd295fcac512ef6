import { useI18n } from "../i18n/I18nProvider";
import { GlobeIcon } from "./icons";

export function LanguageToggle() {
  const { lang, setLang, t } = useI18n();
  return (
    <button type="button" className="lang-toggle" data-testid="lang-toggle"
      title={lang === "en" ? "Переключить на русский" : "Switch to English"} aria-label={t("a11y.switchLanguage")}
      onClick={() => setLang(lang === "en" ? "ru" : "en")}>
      <GlobeIcon size={14} className="lang-globe" />
      <span className={lang === "en" ? "lang-on" : "lang-off"}>EN</span>
      <span className="lang-slash">/</span>
      <span className={lang === "ru" ? "lang-on" : "lang-off"}>RU</span>
    </button>
  );
}
