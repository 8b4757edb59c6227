import { describe, expect, it } from "vitest";
import { readLanguage, translate, writeLanguage, type CookieJar } from "./i18n";
import { en } from "./messages/en";
import { de } from "./messages/de";
import { ja } from "./messages/ja";
import { nb } from "./messages/nb";
import { zh } from "./messages/zh";

// A cookie jar like document.cookie: writes set one cookie, reads list them all.
function cookieJar(initial = ""): CookieJar {
  const cookies = new Map<string, string>();
  for (const part of initial.split(";").filter(Boolean)) {
    const [k, v] = part.split("=");
    cookies.set(k.trim(), v);
  }
  return {
    get cookie() {
      return [...cookies].map(([k, v]) => `${k}=${v}`).join("; ");
    },
    set cookie(text: string) {
      const [pair] = text.split(";");
      const eq = pair.indexOf("=");
      cookies.set(pair.slice(0, eq).trim(), pair.slice(eq + 1));
    },
  };
}

// A web view that keeps no cookies for the page.
const noCookies: CookieJar = {
  get cookie() {
    return "";
  },
  set cookie(_text: string) {},
};

function store() {
  const data = new Map<string, string>();
  return { data, getItem: (k: string) => data.get(k) ?? null, setItem: (k: string, v: string) => void data.set(k, v) };
}

describe("interface language", () => {
  it.each([
    ["no cookie", "", "en"],
    ["Bokmål", "holvex.lang=nb", "nb"],
    ["among other cookies", "a=1; holvex.lang=ja; b=2", "ja"],
    ["an unknown language", "holvex.lang=fr", "en"],
    ["a bad escape", "holvex.lang=%E0%A4%A", "en"],
    ["a similar name", "xholvex.lang=de", "en"],
  ])("reads %s", (_name, cookie, lang) => {
    expect(readLanguage(cookieJar(cookie), store())).toBe(lang);
  });

  it("keeps the choice in the cookie", () => {
    const jar = cookieJar("a=1");
    const s = store();
    writeLanguage(jar, s, "zh");
    expect(jar.cookie).toContain("holvex.lang=zh");
    expect(readLanguage(jar, store())).toBe("zh");
    expect(s.data.size).toBe(0);
  });

  it("falls back to local storage when the web view keeps no cookies", () => {
    const s = store();
    writeLanguage(noCookies, s, "de");
    expect(readLanguage(noCookies, s)).toBe("de");
  });

  it("falls back to English key by key and fills placeholders", () => {
    expect(translate("de", "home.drives")).toBe("Laufwerke");
    expect(translate("de", "app.title")).toBe(en["app.title"]);
    expect(translate("en", "home.busy.active", { count: 2 })).toBe("Offloads running: 2");
    expect(translate("en", "home.drives.error", {})).toBe("The drives could not be listed: {error}");
  });

  // The names a message fills in, as translate() finds them.
  function placeholders(text: string): string[] {
    return [...new Set([...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]))].sort();
  }

  it("has every English message in every offered language, with the same placeholders", () => {
    const problems = Object.fromEntries(
      Object.entries({ nb, de, ja, zh }).map(([name, cat]) => [
        name,
        Object.keys(en).flatMap((key) => {
          const text = cat[key as keyof typeof en];
          if (text === undefined) return [`missing ${key}`];
          const want = placeholders(en[key as keyof typeof en]).join();
          return placeholders(text).join() === want ? [] : [`${key} fills {${placeholders(text).join()}}, not {${want}}`];
        }),
      ]),
    );
    expect(problems).toEqual({ nb: [], de: [], ja: [], zh: [] });
  });

  it("has no catalogue key that English lacks", () => {
    for (const [name, cat] of Object.entries({ nb, de, ja, zh })) {
      const extra = Object.keys(cat).filter((k) => !(k in en));
      expect(extra, name).toEqual([]);
    }
  });
});
