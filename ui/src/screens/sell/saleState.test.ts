// What a page knows of a sale another page sends: a "no such sale" the till gave before that
// send no longer holds once the send is seen, whatever became of it.
import { describe, expect, it } from "vitest";
import { MARK_TRUSTED_MS, SaleStates } from "./saleState";

describe("a sale another tab sends after the till said it had none", () => {
  for (const after of ["its mark ends with the record kept", "its record ends"] as const) {
    it(`is unknown, never not saved, once ${after}`, () => {
      const states = new SaleStates("tab-b", "load-b");
      const t = 1_000_000;
      states.kept([{ saleId: "s1" }], t);
      states.looked(states.asking("s1", t)!, { none: true }, t);
      expect(states.stateOf("s1", t).kind).toBe("not_saved");
      // The other tab takes the cart up and sends it.
      states.kept([{ saleId: "s1", mark: { tab: "tab-a", load: "load-a", until: t + MARK_TRUSTED_MS } }], t + 10);
      expect(states.stateOf("s1", t + 10).kind).toBe("sending");
      // Its call ends (the till may hold the sale now): the mark goes first, then the record.
      states.kept(after === "its record ends" ? [] : [{ saleId: "s1" }], t + 20);
      expect(states.stateOf("s1", t + 20).kind).toBe("unknown");
    });
  }
});
