// Each person's open cart at Sell, as a page keeps it: in the page's memory for its life, and a
// cart whose sale was sent, or with what was rung beside it, in the tab's own storage too, so a
// reload of the tab brings it back with what it holds.
import type { FinishingStore } from "../../lib/cart";
import { readJson, safeRemove, safeSet } from "../../lib/storage";
import type { SellCart } from "./sellCart";
import type { SellKept } from "./sellController";
import { cartReducer, laterNewText } from "./sellModel";

const cartKey = (userId: string) => `vantolo.sell-cart.${userId}`;

export function makeKeptCarts(
  finishing: FinishingStore,
  session: () => Storage | null,
  held: { get(userId: string): SellCart | null; put(userId: string, cart: SellCart): void },
): SellKept["carts"] {
  const keptCart = (userId: string): SellCart | null => {
    const v = readJson(session(), cartKey(userId)) as SellCart | undefined;
    if (!(v && typeof v.saleId === "string" && Array.isArray(v.lines) && typeof v.discount === "number" && typeof v.wholesale === "boolean")) return null;
    // A sent cart whose kept record another tab ended meanwhile (it was paid or cleared where Sell
    // went) is a stale copy: bringing it back would ask the customer to pay for it again.
    if (!finishing.list().some((k) => k.cart.saleId === v.saleId)) {
      safeRemove(session(), cartKey(userId));
      if ((v.later?.length ?? 0) === 0) return null;
      // What was rung beside it is no line of that sale: it comes back alone, as a new sale.
      words.set(userId, laterNewText(v.later!));
      return cartReducer(v, { type: "moved_on" });
    }
    return v;
  };
  // The word for a cart that came back as a new sale, said once.
  const words = new Map<string, string>();
  return {
    takeWord: (userId) => {
      const w = words.get(userId) ?? null;
      words.delete(userId);
      return w;
    },
    get: (userId) => held.get(userId) ?? keptCart(userId),
    put: (userId, cart) => {
      held.put(userId, cart);
      const worth = (cart.later?.length ?? 0) > 0 || (cart.lines.length > 0 && finishing.list().some((k) => k.cart.saleId === cart.saleId));
      if (worth) safeSet(session(), cartKey(userId), JSON.stringify(cart));
      else safeRemove(session(), cartKey(userId));
    },
  };
}
