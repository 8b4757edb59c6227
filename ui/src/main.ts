import "./style.css";
import { h } from "./components/dom";
import { feedbackButton, redrawFeedbackDialog } from "./feedback/dialog";
import { initLanguage, LANGUAGE_NAMES, LANGUAGES, language, isLanguage, onLanguageChange, setLanguage, t } from "./i18n/i18n";
import { Router, type Route } from "./router/router";
import { routes } from "./screens";
import { getUiMode, setUiMode, type UiMode } from "./settings/storage";
import { startCardTracking } from "./state/cards";
import { startConnectivityTracking } from "./state/connectivity";
import { farmBadge, startFarmTracking } from "./state/farm";
import { startNoticeTracking } from "./state/notices";
import { startOffloadTracking } from "./state/offload";

function shownInMode(route: Route): boolean {
  return !route.enterprise || getUiMode() === "enterprise";
}

function tabs(active: string): HTMLElement {
  return h(
    "nav",
    { class: "tabs" },
    ...routes.filter(shownInMode).map((r) =>
      h("a", { href: `#/${r.id}`, class: r.id === active ? "tab active" : "tab", "data-route": r.id }, t(r.titleKey)),
    ),
  );
}

function languagePicker(): HTMLElement {
  const select = h("select", { id: "language", "aria-label": t("language.label") });
  for (const lang of LANGUAGES) {
    const option = h("option", { value: lang }, LANGUAGE_NAMES[lang]);
    option.selected = lang === language();
    select.append(option);
  }
  select.addEventListener("change", () => {
    if (isLanguage(select.value)) setLanguage(select.value);
  });
  return h("label", { class: "language" }, t("language.label"), " ", select);
}

// The DIT interface holds the day's work; the enterprise one adds delivery, the render farm,
// the portal, integrations and editorial export.
const UI_MODES: readonly UiMode[] = ["dit", "enterprise"];

function uiModePicker(onChange: (mode: UiMode) => void): HTMLElement {
  const select = h("select", { id: "ui-mode", "aria-label": t("uiMode.label") });
  for (const mode of UI_MODES) {
    const option = h("option", { value: mode }, t(mode === "dit" ? "uiMode.dit" : "uiMode.enterprise"));
    option.selected = mode === getUiMode();
    select.append(option);
  }
  select.addEventListener("change", () => {
    const mode = UI_MODES.find((m) => m === select.value);
    if (mode) onChange(mode);
  });
  return h("label", { class: "ui-mode" }, t("uiMode.label"), " ", select);
}

function start(): void {
  document.documentElement.lang = initLanguage();
  const root = document.getElementById("app");
  if (!root) return;
  const header = h("header", { class: "app-header" });
  const outlet = h("main", { id: "screen" });
  root.replaceChildren(header, outlet);

  let activeRoute = routes[0].id;
  const badge = farmBadge();
  const changeMode = (mode: UiMode) => {
    setUiMode(mode);
    // A screen of the other mode is left for the overview.
    if (routes.find((r) => r.id === activeRoute)?.enterprise && mode !== "enterprise") location.hash = `#/${routes[0].id}`;
    drawHeader();
  };
  const drawHeader = () =>
    header.replaceChildren(h("h1", {}, t("app.title")), tabs(activeRoute), badge, feedbackButton(),
      h("div", { class: "header-settings" }, uiModePicker(changeMode), languagePicker()));
  const router = new Router(routes, outlet, (route) => {
    activeRoute = route.id;
    drawHeader();
  }, shownInMode);
  onLanguageChange(() => {
    router.refresh();
    redrawFeedbackDialog();
  });
  // Listeners first, so nothing the watcher reports at start is missed.
  startOffloadTracking();
  startNoticeTracking();
  startCardTracking();
  startConnectivityTracking();
  startFarmTracking();
  router.start();
  root.dataset.ready = "true";
}

start();
