// A titled panel whose body is filled from an async load: a loading line, then the content
// or the error text.
import { errorText } from "../bridge/bridge";
import { t } from "../i18n/i18n";
import { h, replaceChildren } from "./dom";

export interface AsyncSection {
  element: HTMLElement;
  reload(): Promise<void>;
}

export function asyncSection(
  id: string,
  title: string,
  load: () => Promise<Node>,
  describeError: (message: string) => string = (error) => t("common.error", { error }),
): AsyncSection {
  const body = h("div", { class: "section-body", id: `${id}-body` });
  const refresh = h("button", { type: "button", class: "refresh" }, t("common.refresh"));
  const element = h("section", { class: "panel", id }, h("header", {}, h("h2", {}, title), refresh), body);

  async function reload(): Promise<void> {
    replaceChildren(body, h("p", { class: "loading" }, t("common.loading")));
    try {
      replaceChildren(body, await load());
    } catch (reason) {
      replaceChildren(body, h("p", { class: "error", id: `${id}-error` }, describeError(errorText(reason))));
    }
  }
  refresh.addEventListener("click", () => void reload());
  return { element, reload };
}
