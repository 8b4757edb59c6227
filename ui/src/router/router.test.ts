import { describe, expect, it } from "vitest";
import { routeFromHash, type Route } from "./router";

const screen = { mount: () => ({ element: {} as HTMLElement }) };
const routes: Route[] = [
  { id: "home", titleKey: "nav.home", screen },
  { id: "cards", titleKey: "nav.home", screen },
];

describe("routes", () => {
  it.each([
    ["", "home"],
    ["#/cards", "cards"],
    ["#cards", "cards"],
    ["#/unknown", "home"],
    ["#/", "home"],
  ])("hash %j shows %s", (hash, id) => {
    expect(routeFromHash(routes, hash)?.id).toBe(id);
  });

  it("shows the first route for a screen the interface mode hides", () => {
    const withHidden: Route[] = [...routes, { id: "deliver", titleKey: "nav.home", screen, enterprise: true }];
    const dit = (r: Route) => !r.enterprise;
    expect(routeFromHash(withHidden, "#/deliver", dit)?.id).toBe("home");
    expect(routeFromHash(withHidden, "#/deliver")?.id).toBe("deliver");
    expect(routeFromHash(withHidden, "#/cards", dit)?.id).toBe("cards");
  });
});
