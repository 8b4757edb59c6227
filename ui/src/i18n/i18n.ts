// Interface language: kept in a cookie of the web view; English is complete and every
// other catalogue falls back to it key by key.
import { de } from "./messages/de";
import { en, type Catalogue, type MessageKey } from "./messages/en";
import { ja } from "./messages/ja";
import { nb } from "./messages/nb";
import { zh } from "./messages/zh";
import { defaultStore, type KeyValueStore } from "../settings/storage";

export const LANGUAGES = ["en", "nb", "de", "ja", "zh"] as const;
export type Language = (typeof LANGUAGES)[number];
export const DEFAULT_LANGUAGE: Language = "en";
export const LANGUAGE_COOKIE = "holvex.lang";
// WebKitGTK keeps no cookies for pages of a custom URL scheme; there the choice is kept in
// local storage under the same name.
export const LANGUAGE_STORAGE_KEY = LANGUAGE_COOKIE;

export const LANGUAGE_NAMES: Record<Language, string> = {
  en: "English",
  nb: "Norsk bokmål",
  de: "Deutsch",
  ja: "日本語",
  zh: "中文",
};

const CATALOGUES: Record<Language, Catalogue> = { en, nb, de, ja, zh };

export interface CookieJar {
  cookie: string;
}

export function isLanguage(value: unknown): value is Language {
  return typeof value === "string" && (LANGUAGES as readonly string[]).includes(value);
}

export function readLanguageCookie(jar: CookieJar | undefined): Language | undefined {
  if (!jar) return undefined;
  for (const part of jar.cookie.split(";")) {
    const eq = part.indexOf("=");
    if (eq < 0 || part.slice(0, eq).trim() !== LANGUAGE_COOKIE) continue;
    let value: string;
    try {
      value = decodeURIComponent(part.slice(eq + 1).trim());
    } catch {
      continue;
    }
    if (isLanguage(value)) return value;
  }
  return undefined;
}

export function readLanguage(jar: CookieJar | undefined, store: KeyValueStore | undefined): Language {
  const fromCookie = readLanguageCookie(jar);
  if (fromCookie) return fromCookie;
  let stored: string | null = null;
  try {
    stored = store ? store.getItem(LANGUAGE_STORAGE_KEY) : null;
  } catch {
    stored = null;
  }
  return isLanguage(stored) ? stored : DEFAULT_LANGUAGE;
}

export function writeLanguage(jar: CookieJar | undefined, store: KeyValueStore | undefined, lang: Language): void {
  if (jar) {
    // Kept for a year; refreshed whenever the user picks a language.
    jar.cookie = `${LANGUAGE_COOKIE}=${encodeURIComponent(lang)}; path=/; max-age=31536000; samesite=strict`;
    if (readLanguageCookie(jar) === lang) return;
  }
  try {
    store?.setItem(LANGUAGE_STORAGE_KEY, lang);
  } catch {
    // Not kept; the choice still applies to this page.
  }
}

export function isMessageKey(key: string): key is MessageKey {
  return Object.prototype.hasOwnProperty.call(en, key);
}

export function translate(lang: Language, key: MessageKey, params: Record<string, string | number> = {}): string {
  const text = CATALOGUES[lang][key] ?? en[key];
  return text.replace(/\{(\w+)\}/g, (whole, name: string) => (name in params ? String(params[name]) : whole));
}

let current: Language = DEFAULT_LANGUAGE;
const changeListeners = new Set<(lang: Language) => void>();

function documentJar(): CookieJar | undefined {
  return typeof document === "undefined" ? undefined : document;
}

export function initLanguage(): Language {
  current = readLanguage(documentJar(), defaultStore());
  return current;
}

export function language(): Language {
  return current;
}

export function setLanguage(lang: Language): void {
  current = lang;
  writeLanguage(documentJar(), defaultStore(), lang);
  if (typeof document !== "undefined") document.documentElement.lang = lang;
  for (const fn of changeListeners) fn(lang);
}

export function onLanguageChange(fn: (lang: Language) => void): () => void {
  changeListeners.add(fn);
  return () => changeListeners.delete(fn);
}

export function t(key: MessageKey, params?: Record<string, string | number>): string {
  return translate(current, key, params);
}

export type { MessageKey };
