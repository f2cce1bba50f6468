// Texts the sign-in and backup screens build from native answers.
import { describe, expect, it } from "vitest";
import type { ActivityEntry } from "../lib/types";
import { entryKeys } from "./activity/ActivityScreen";
import { backupWarning } from "../components/BackupCard";
import { driveText } from "../components/DrivePicker";
import { lockedText, wrongPinText } from "./signin/SignInScreen";

describe("sign-in texts", () => {
  it("counts tries and the lock-out", () => {
    expect(wrongPinText(4)).toBe("Wrong PIN. 4 tries left.");
    expect(wrongPinText(1)).toBe("Wrong PIN. 1 try left.");
    expect(wrongPinText(0)).toBe("Wrong PIN. 0 tries left.");
    expect(wrongPinText(undefined)).toBe("Wrong PIN. 0 tries left.");
    expect(lockedText(299, false)).toBe("Too many wrong PINs. Try again in 4:59, or ask the owner to reset your PIN.");
    expect(lockedText(300, false)).toContain("in 5:00,");
    expect(lockedText(5, false)).toContain("in 0:05,");
  });
});

describe("backup texts", () => {
  it("names drives and warns after a week", () => {
    expect(driveText({ path: "E:\\", label: "", removable: true })).toBe("Flash drive (E:)");
    expect(driveText({ path: "D:\\", label: "", removable: false })).toBe("Disk (D:)");
    expect(driveText({ path: "/media/usb", label: "SHOP", removable: true })).toBe("SHOP (/media/usb)");
    expect(driveText({ path: "/media/shop/USB/", label: "", removable: true })).toBe("Flash drive (/media/shop/USB)");
    expect(driveText({ path: "/", label: "", removable: false })).toBe("Disk (/)");
    const now = Date.parse("2026-03-11T12:00:00Z");
    expect(backupWarning(null, now)).toBe(true);
    expect(backupWarning({ at: null, path: null }, now)).toBe(true);
    expect(backupWarning({ at: "2026-03-05T12:00:00.000Z", path: "x" }, now)).toBe(false);
    expect(backupWarning({ at: "2026-03-04T12:00:00.000Z", path: "x" }, now)).toBe(true);
  });
});

describe("activity keys", () => {
  const entry = (at: string, action = "auth.sign_in"): ActivityEntry => ({ at, who: "Isata", action, entity: "user", detail: null });

  it("keeps each entry's key when newer entries arrive above it, repeats included", () => {
    const older = [entry("2026-03-11T09:00:00Z"), entry("2026-03-11T08:00:00Z"), entry("2026-03-11T08:00:00Z")];
    const before = entryKeys(older);
    expect(new Set(before).size).toBe(3);
    const after = entryKeys([entry("2026-03-11T10:00:00Z", "settings.update"), ...older]);
    expect(after.slice(1)).toEqual(before);
    expect(new Set(after).size).toBe(4);
  });
});
