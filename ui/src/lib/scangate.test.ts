// A held code counts once every two seconds; different codes each count.
import { describe, expect, it } from "vitest";
import { makeScanGate } from "./scangate";

describe("scan gate", () => {
  it("handles a code held for three seconds twice at most", () => {
    const gate = makeScanGate();
    let handled = 0;
    for (let t = 0; t <= 3000; t += 150) {
      if (gate.accept("5901234123457", t)) {
        handled++;
        gate.done(t);
      }
    }
    expect(handled).toBe(2);
  });

  it("handles two different codes in quick succession, and nothing while one is handled", () => {
    const gate = makeScanGate();
    expect(gate.accept("111111", 0)).toBe(true);
    expect(gate.accept("222222", 10)).toBe(false);
    gate.done(20);
    expect(gate.accept("222222", 30)).toBe(true);
    gate.done(40);
    expect(gate.accept("111111", 50)).toBe(true);
  });
});
