import "./style.css";
import { h } from "./components/dom";
import { feedbackButton, redrawFeedbackDialog } from "./feedback/dialog";
import { initLanguage, LANGUAGE_NAMES, LANGUAGES, language, isLanguage, onLanguageChange, setLanguage, t } from "./i18n/i18n";
import { Router } from "./router/router";
import { routes } from "./screens";
import { getUiMode } from "./settings/storage";
import { startCardTracking } from "./state/cards";
import { startConnectivityTracking } from "./state/connectivity";
import { farmBadge, startFarmTracking } from "./state/farm";
import { startNoticeTracking } from "./state/notices";
import { startOffloadTracking } from "./state/offload";

function tabs(active: string): HTMLElement {
  return h(
    "nav",
    { class: "tabs" },
    ...routes.filter((r) => !r.enterprise || getUiMode() === "enterprise").map((r) =>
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

function start(): void {
  document.documentElement.lang = initLanguage();
  const root = document.getElementById("app");
  if (!root) return;
  const header = h("header", { class: "app-header" });
  const outlet = h("main", { id: "screen" });
  root.replaceChildren(header, outlet);

  let activeRoute = routes[0].id;
  const badge = farmBadge();
  const drawHeader = () =>
    header.replaceChildren(h("h1", {}, t("app.title")), tabs(activeRoute), badge, feedbackButton(), languagePicker());
  const router = new Router(routes, outlet, (route) => {
    activeRoute = route.id;
    drawHeader();
  });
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
