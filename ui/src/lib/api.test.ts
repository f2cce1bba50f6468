// Each api method sends its command with the argument object the dispatcher reads.
import { afterEach, describe, expect, it } from "vitest";
import { api } from "./api";
import { useTransportForTests } from "./transport";

const sent: { name: string; args: unknown }[] = [];
useTransportForTests({
  call: async (name, args) => {
    sent.push({ name, args });
    return null;
  },
  upload: async (name) => {
    sent.push({ name, args: "file" });
    return null;
  },
});

afterEach(() => {
  sent.length = 0;
});

describe("api", () => {
  it("has one method for each of the 94 commands", () => {
    expect(Object.keys(api)).toHaveLength(94);
  });

  it("fills in the defaults", async () => {
    await api.activity();
    await api.saveItem("i", { name: "Rice" });
    await api.repay("c", 500, "cash");
    await api.saveSupplier(null, { name: "S" });
    expect(sent).toEqual([
      { name: "recent_activity", args: { limit: 50 } },
      { name: "save_item", args: { req: { id: "i", item: { name: "Rice" }, opening_stock: 0 } } },
      { name: "record_repayment", args: { repayment: { customer_id: "c", amount: 500, method: "cash", mobile_money: null } } },
      { name: "save_supplier", args: { id: null, supplier: { name: "S" }, active: true } },
    ]);
  });

  it("names top-level keys in camelCase and sends an empty object when there are none", async () => {
    await api.status();
    await api.signIn("u1", "1234");
    await api.changeMyPin("1111", "2222");
    await api.printTestSerial("/dev/ttyS0", 9600, 58);
    await api.installUpdate(false);
    await api.report("2026-01-01", "2026-01-31");
    expect(sent).toEqual([
      { name: "app_status", args: {} },
      { name: "sign_in", args: { userId: "u1", pin: "1234" } },
      { name: "change_my_pin", args: { currentPin: "1111", newPin: "2222" } },
      { name: "print_test_serial", args: { port: "/dev/ttyS0", baud: 9600, paperMm: 58 } },
      { name: "install_update", args: { saleOpen: false } },
      { name: "report", args: { request: { from: "2026-01-01", to: "2026-01-31" } } },
    ]);
  });
});
