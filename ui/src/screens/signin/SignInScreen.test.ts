import { describe, expect, it } from "vitest";
import { lockedText } from "./SignInScreen";

describe("the locked sign-in's words", () => {
  it("say on a phone what helps there, and on the till the time left and the owner's reset", () => {
    const phone = lockedText(125, true);
    expect(phone).toContain("phone you have signed in on before");
    expect(phone).toContain("at the till");
    expect(phone).toContain("2:05");
    expect(phone).not.toContain("reset");
    expect(lockedText(65, false)).toBe("Too many wrong PINs. Try again in 1:05, or ask the owner to reset your PIN.");
  });
});
