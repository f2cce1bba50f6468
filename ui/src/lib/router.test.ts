// Fragments name the screen; owner-only screens are turned away from cashiers.
import { describe, expect, it } from "vitest";
import { isLit, NAV_ITEMS, parseRoute, railItems, resolveRoute, routeFragment, tabItems } from "./router";

describe("parseRoute", () => {
  const cases: [string, string, string | null][] = [
    ["", "home", null],
    ["#", "home", null],
    ["#/", "home", null],
    ["#/staff", "staff", null],
    ["#staff", "staff", null],
    ["#/item/a%2Fb", "item", "a/b"],
    ["#item/a%2Fb", "item", "a/b"],
    ["#/sale/abc/extra", "sale", "abc"],
    ["#/sale/", "sale", null],
    ["#/nowhere/x", "home", null],
    ["#/my-pin", "my-pin", null],
  ];
  it.each(cases)("%j is %s %s", (fragment, name, param) => expect(parseRoute(fragment)).toEqual({ name, param }));

  it("round-trips a parameter through the fragment", () => {
    const f = routeFragment("customer", "x y/é");
    expect(f).toBe("/customer/x%20y%2F%C3%A9");
    expect(parseRoute(`#${f}`)).toEqual({ name: "customer", param: "x y/é" });
    expect(routeFragment("home")).toBe("/home");
  });
});

describe("roles", () => {
  it("sends cashiers from owner screens and from Home to selling", () => {
    expect(resolveRoute("reports", "cashier")).toBe("sell");
    expect(resolveRoute("staff", "cashier")).toBe("sell");
    expect(resolveRoute("home", "cashier")).toBe("sell");
    expect(resolveRoute("my-pin", "cashier")).toBe("my-pin");
    expect(resolveRoute("home", "owner")).toBe("home");
    expect(resolveRoute("reports", "owner")).toBe("reports");
  });

  it("draws each role's rail and tab bar", () => {
    expect(tabItems("owner").map((n) => n.label)).toEqual(["Home", "Sell", "Items", "Stock", "Settings"]);
    expect(tabItems("cashier").map((n) => n.label)).toEqual(["Sell", "Sales", "Customers", "Stock", "Close day"]);
    expect(railItems("cashier").map((n) => n.label)).toEqual([
      "Sell", "Sales", "Customers", "Items", "Stock", "Close day", "My PIN",
    ]);
    expect(railItems("owner")).toHaveLength(12);
  });

  it("lights Settings for activity", () => {
    const settings = NAV_ITEMS.find((n) => n.route === "settings")!;
    expect(isLit(settings, "activity")).toBe(true);
    expect(isLit(settings, "staff")).toBe(false);
  });
});
