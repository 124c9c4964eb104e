import { LANGUAGES, languageName, type LanguagePreference, type Locale, type Translate } from "../i18n";
import { SectionHead } from "./SectionHead";

interface SettingsViewProps {
  languagePreference: LanguagePreference;
  resolvedLocale: Locale;
  t: Translate;
  onLanguageChange(preference: LanguagePreference): void;
}

export function SettingsView({ languagePreference, resolvedLocale, t, onLanguageChange }: SettingsViewProps) {
  return (
    <section className="workspace">
      <SectionHead title={t("settings.title")} description={t("settings.description")} />
      <label className="field-row">
        {t("settings.language")}
        <select
          value={languagePreference}
          aria-label={t("settings.language")}
          onChange={(event) => onLanguageChange(event.target.value as LanguagePreference)}
        >
          <option value="auto">{t("settings.auto")}</option>
          {LANGUAGES.map((language) => (
            <option key={language.code} value={language.code}>
              {language.name}
            </option>
          ))}
        </select>
      </label>
      <div className="settings-hint">
        <p>{languagePreference === "auto" ? t("settings.autoDescription") : ""}</p>
        <p>{t("settings.resolvedLanguage", { language: languageName(resolvedLocale) })}</p>
      </div>
    </section>
  );
}
