// Sending a text on: the phone's share sheet where there is one, else the clipboard. Answers the
// sentence to show, or null when the share sheet took it.
export const canShareText = (): boolean => typeof navigator.share === "function";

export async function shareOrCopy(text: string): Promise<string | null> {
  if (canShareText()) {
    try {
      await navigator.share({ text });
      return null;
    } catch {
      // a cancelled or refused share falls back to the clipboard
    }
  }
  try {
    await navigator.clipboard.writeText(text);
    return "Copied. Open the WhatsApp chat and paste it.";
  } catch {
    return "Couldn't copy here.";
  }
}
