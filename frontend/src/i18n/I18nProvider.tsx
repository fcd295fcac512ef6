import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { dictionaries } from "./dict";
import { initialLang, LANG_KEY, translate, type Lang, type Params } from "./t";

interface I18n {
  lang: Lang;
  setLang: (code: Lang) => void;
  t: (key: string, params?: Params) => string;
}

const I18nContext = createContext<I18n | null>(null);

function startLang(): Lang {
  return initialLang(() => window.localStorage.getItem(LANG_KEY), navigator.language);
}

export function I18nProvider({ children }: { children: ReactNode }) {
  const [lang, setLangState] = useState<Lang>(startLang);
  const setLang = useCallback((code: Lang) => {
    setLangState(code);
    try {
      window.localStorage.setItem(LANG_KEY, code);
    } catch {
      // the choice still holds for this session
    }
  }, []);
  // Screen readers pick their voice and pronunciation by the document's language.
  useEffect(() => {
    document.documentElement.lang = lang;
  }, [lang]);
  const value = useMemo<I18n>(
    () => ({ lang, setLang, t: (key, params) => translate(dictionaries[lang], key, params) }),
    [lang, setLang],
  );
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

export function useI18n(): I18n {
  const ctx = useContext(I18nContext);
  if (!ctx) throw new Error("useI18n outside I18nProvider");
  return ctx;
}
