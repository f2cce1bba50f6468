// A Finish whose answer the page no longer shows (it was locked, or shows another person, before
// the answer came) is unanswered, as an offline one is: the sale may have been stored, so its
// kept record stays for its person, never given up.
import { afterEach, describe, expect, it, vi } from "vitest";
import { CommandError } from "../../lib/errors";
import { actIn, callCommand, useTransportForTests } from "../../lib/transport";
import { unanswered } from "./sellModel";

describe("unanswered", () => {
  afterEach(() => {
    useTransportForTests(null);
    actIn(null);
    vi.unstubAllGlobals();
  });

  it("is true of a dropped call and an offline one, never of a refusal the page was shown", async () => {
    vi.stubGlobal("window", new EventTarget());
    const refusals: ((e: unknown) => void)[] = [];
    useTransportForTests({
      call: () => new Promise((_, refuse) => refusals.push(refuse)),
      upload: async () => null,
    });
    actIn("s1");
    const finish = callCommand("complete_sale", { sale: {} });
    actIn("s2");
    const dropped = await finish.catch((e: unknown) => e);
    refusals[0]({ code: "signed_out", message: "sign in first" });
    const refused = callCommand("complete_sale", { sale: {} });
    refusals[1]({ code: "invalid", message: "no" });
    const shown = await refused.catch((e: unknown) => e);
    expect([unanswered(dropped), unanswered(new CommandError("gone", "offline")), unanswered(shown)]).toEqual([true, true, false]);
  });
});
