// Changing one's own PIN: the current one, then the new one twice.
import { useState } from "preact/hooks";
import { PinPad } from "../../components/PinPad";
import { Notice, useNotice } from "../../components/ui";
import { api } from "../../lib/api";
import { CommandError, errorText } from "../../lib/errors";
import type { ScreenProps } from "../../lib/screen";

type Step = "current" | "new" | "again";
const LABELS: Record<Step, string> = {
  current: "Enter your current PIN",
  new: "Choose a new PIN",
  again: "Type the new PIN again",
};

export function MyPinScreen(_props: ScreenProps) {
  const [step, setStep] = useState<Step>("current");
  const [currentPin, setCurrentPin] = useState("");
  const [newPin, setNewPin] = useState("");
  const [error, setError] = useState("");
  const [notice, showNotice] = useNotice(4000);
  const [reset, setReset] = useState(0);
  const move = (s: Step) => {
    setStep(s);
    setReset((n) => n + 1);
  };

  const typed = async (pin: string) => {
    setError("");
    if (step === "current") {
      setCurrentPin(pin);
      move("new");
      return false;
    }
    if (step === "new") {
      setNewPin(pin);
      move("again");
      return false;
    }
    if (pin !== newPin) {
      setError("Those PINs don't match. Choose again.");
      move("new");
      return false;
    }
    try {
      await api.changeMyPin(currentPin, newPin);
      showNotice("Your PIN is changed. Use the new one next time.");
    } catch (err) {
      setError(err instanceof CommandError && err.code === "wrong_pin" ? "Your current PIN was wrong. Start again." : errorText(err));
    }
    move("current");
    return false;
  };

  return (
    <div class="screen narrow">
      <h1>My PIN</h1>
      {notice && <Notice text={notice} />}
      <div class="stack center">
        <p class="pin-label">{LABELS[step]}</p>
        <PinPad onComplete={typed} error={error} resetKey={reset} />
      </div>
    </div>
  );
}
