// The sell screen's cart rules: pricing by mode and pack, stock warnings, quick tenders, the
// payment form's refusals and bringing a waiting sale back.
import { describe, expect, it } from "vitest";
import type { SetAsideSale } from "../../lib/cart";
import { creditFigures, newPayState, readPayment } from "./sheets";
import {
  addLine, bringBack, canSellPacks, newSaleRecord, percentOff, quickTenders, stockWarning, subtotal, switchPrices, type SellCart, type SellItem,
} from "./sellCart";
import { matchesCustomer } from "../../components/selling";

const item = (over: Partial<SellItem>): SellItem => ({
  id: "i", name: "Item", active: true, sell_price: 100, base_unit: "tablet", on_hand: 0, sellable: 0, ...over,
});
const rice = item({ id: "rice", name: "Rice", sell_price: 1000, pack_unit: "bag", pack_size: 25, pack_price: 20000, wholesale_price: 900 });
const oil = item({ id: "oil", name: "Oil", sell_price: 500, pack_unit: "carton", pack_size: 12, wholesale_price: 450 });
const empty = (): SellCart => ({ saleId: "s", lines: [], discount: 0, wholesale: false });

describe("cart pricing", () => {
  it("prices single, pack and wholesale lines and keeps pack lines apart", () => {
    let cart = addLine(addLine(addLine(empty(), rice, 2, false), rice, 1, true), rice, 1, false);
    expect(cart.lines.map((l) => [l.pack, l.qty])).toEqual([[false, 3], [true, 1]]);
    expect(subtotal(cart)).toBe(3 * 1000 + 20000);
    cart = switchPrices(cart, true);
    expect(subtotal(cart)).toBe(3 * 900 + 25 * 900);
    expect(cart.saleId).toBe("s");
  });

  it("turns a pack line into single units where packs cannot sell", () => {
    expect(canSellPacks(oil, true)).toBe(true);
    expect(canSellPacks(oil, false)).toBe(false);
    const wholesale = addLine(addLine({ ...empty(), wholesale: true }, oil, 1, false), oil, 2, true);
    const retail = switchPrices(wholesale, false);
    expect(retail.lines.map((l) => [l.item.id, l.pack, l.qty])).toEqual([["oil", false, 25]]);
  });

  it("sends every key of the sale, with nulls for what does not apply", () => {
    const cart = addLine(empty(), rice, 1, true);
    const pay = { method: "cash" as const, tendered: 25000, customerId: "c", paidNow: 5, mobileMoney: null, prescription: null };
    expect(newSaleRecord(cart, pay, null)).toEqual({
      id: "s", lines: [{ item_id: "rice", qty: 1, unit_price: 20000, pack: true }], wholesale: false, discount: 0,
      method: "cash", tendered: 25000, customer_id: null, paid_now: null, owner_pin: null, mobile_money: null, prescription: null,
    });
  });
});

describe("selling rules", () => {
  it("warns in the pharmacy's words when stock cannot cover the cart", () => {
    const tabs = (over: Partial<SellItem>) => item({ name: "Paracetamol", ...over });
    const cases: [Partial<SellItem>, number, string | null][] = [
      [{ sellable: 12 }, 12, null],
      [{ sellable: 12 }, 13, "Paracetamol: only 12 tablets can be sold."],
      [{ sellable: 12, expired_qty: 4 }, 13, "Paracetamol: only 12 tablets can be sold (4 expired)."],
      [{ sellable: 0 }, 1, "Paracetamol: none in stock."],
      [{ sellable: 0, expired_qty: 30 }, 1, "Paracetamol: all 30 tablets in stock have expired and can't be sold. The owner writes them off on the Stock screen."],
    ];
    for (const [over, n, want] of cases) expect(stockWarning(empty(), tabs(over), n)).toBe(want);
  });

  it("offers Exact and the next round notes above the total, four at most", () => {
    expect(quickTenders(3750)).toEqual([3750, 4000, 5000, 10000]);
    expect(quickTenders(5000)).toEqual([5000, 10000, 20000, 50000]);
    expect(quickTenders(100000)).toEqual([100000]);
    expect(percentOff(3750, 10)).toBe(375);
    expect(percentOff(1005, 50)).toBe(503);
    // Typed percentages: exact halves round up, anything but 0 to 100 is no percentage.
    for (const [sub, typed, off] of [[1000, "12.5", 125], [10, "15", 2], [500, "0.3", 2], [4321, "100", 4321], [4321, " 0 ", 0], [333, "33.35", 111]] as const) {
      expect(percentOff(sub, typed), `${typed} % of ${sub}`).toBe(off);
    }
    for (const typed of ["100.01", "-5", "1e2", "50%", "", "1,5"]) expect(percentOff(1000, typed), typed).toBeNull();
  });

  it("refuses a payment in the form's words before anything is sent", () => {
    const p = newPayState();
    expect(readPayment({ ...p, cash: "30" }, 3750, [])).toBe("Le 30.00 is not enough for Le 37.50.");
    expect(readPayment({ ...p, cash: "3.555" }, 3750, [])).toBe("too many decimal places");
    expect(readPayment(p, 3750, [])).toMatchObject({ method: "cash", tendered: 3750 });
    expect(readPayment({ ...p, cash: "1", tender: 5000 }, 3750, [])).toMatchObject({ tendered: 5000 });
    expect(readPayment({ ...p, method: "credit" }, 3750, [])).toBe("Choose whose account this goes on.");
    const customer = { id: "c", name: "Ama", phone: "", credit_limit: 10000, balance: 2000, last_at: null };
    expect(readPayment({ ...p, method: "credit", customer, paidNow: "37.50" }, 3750, [])).toBe("That pays it all: take it as a cash sale.");
    expect(readPayment({ ...p, method: "credit", customer, paidNow: "10" }, 3750, [])).toMatchObject({ customerId: "c", paidNow: 1000 });
    expect(creditFigures({ ...p, method: "credit", customer, paidNow: "10" }, 3750)).toEqual({ onAccount: 2750, owes: 4750 });
    expect(readPayment({ ...p, patient: " " }, 3750, ["Amoxicillin"])).toBe("Enter the patient and the prescriber from the prescription.");
  });

  it("brings a waiting sale back against today's items", () => {
    const record: SetAsideSale = {
      id: "r", label: "", at: "", by: "Ama", saleId: "s1", discount: 30000, wholesale: false, total: 0,
      lines: [{ item_id: "rice", name: "Rice", qty: 1, pack: true }, { item_id: "gone", name: "Old tea", qty: 2, pack: false }],
    };
    const { cart, missing } = bringBack(record, [rice]);
    expect(missing).toEqual(["Old tea"]);
    expect(cart.saleId).toBe("s1");
    expect(cart.discount).toBe(20000);
  });

  it("matches customers by name or by phone without spaces", () => {
    const c = { name: "Fatmata Sesay", phone: "076 123 456" };
    for (const [text, want] of [["", true], ["fatMATA", true], ["76123", true], ["0761 23", true], ["kamara", false]] as const) {
      expect(matchesCustomer(c, text), text).toBe(want);
    }
  });
});
