// Every failure becomes one CommandError, and screens show its sentence with a capital.
import { describe, expect, it } from "vitest";
import { CommandError, errorText, refusedFor, toCommandError } from "./errors";

describe("toCommandError", () => {
  it("copies the error body's code, message and counters", () => {
    const e = toCommandError({ code: "wrong_pin", message: "wrong PIN", tries_left: 0 });
    expect(e).toBeInstanceOf(CommandError);
    expect(e).toBeInstanceOf(Error);
    expect([e.code, e.message, e.triesLeft, e.secondsLeft]).toEqual(["wrong_pin", "wrong PIN", 0, undefined]);
    expect("secondsLeft" in e).toBe(false);
    expect(errorText(e)).toBe("Wrong PIN");

    const locked = toCommandError({ code: "pin_locked", message: "locked", seconds_left: 299 });
    expect([locked.secondsLeft, locked.triesLeft]).toEqual([299, undefined]);
  });

  it("treats a plain text as an internal refusal and anything else as something went wrong", () => {
    const refused = toCommandError("Command nope not found");
    expect([refused.code, refused.message]).toEqual(["internal", "Command nope not found"]);
    for (const odd of [42, null, undefined, { code: "x" }, new Error("boom")]) {
      const e = toCommandError(odd);
      expect([e.code, e.message]).toEqual(["internal", "Something went wrong"]);
    }
  });
});

describe("reasons", () => {
  it("keeps a known reason beside the sentence and drops one the contract does not name", () => {
    const taken = toCommandError({ code: "invalid", message: "reworded at will", reason: "sale_id_taken" });
    expect([taken.code, taken.reason, taken.message]).toEqual(["invalid", "sale_id_taken", "reworded at will"]);
    expect(refusedFor(taken, "sale_id_taken")).toBe(true);
    expect(refusedFor(taken, "price_changed")).toBe(false);
    for (const reason of ["toString", "no_such_reason", 3, null]) {
      const e = toCommandError({ code: "invalid", message: "m", reason });
      expect("reason" in e).toBe(false);
    }
    const plain = toCommandError({ code: "invalid", message: "this sale is already saved as receipt A-000001" });
    expect(refusedFor(plain, "sale_id_taken")).toBe(false);
    expect(refusedFor(new Error("x"), "sale_id_taken")).toBe(false);
  });
});

describe("errorText", () => {
  const cases: [unknown, string][] = [
    [new CommandError("that day is closed", "invalid"), "That day is closed"],
    [new CommandError("", "invalid"), ""],
    [new CommandError("élan", "invalid"), "Élan"],
    [new CommandError("Already Capital", "invalid"), "Already Capital"],
    [new Error("not ours"), "Something went wrong"],
    ["text", "Something went wrong"],
  ];
  it.each(cases)("%o shows %j", (failure, text) => expect(errorText(failure)).toBe(text));
});
