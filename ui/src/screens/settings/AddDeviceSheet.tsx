// The "Add a device" dialog: the owner's PIN buys a one-time code, shown as text and, where a
// new till can reach this shop on the Wi-Fi, as a QR picture, with the minutes it still works.
import { useEffect, useState } from "preact/hooks";
import { PinPad } from "../../components/PinPad";
import { Button, Sheet } from "../../components/ui";
import { api } from "../../lib/api";
import { CommandError, errorText } from "../../lib/errors";
import { CODE_RAN_OUT, codeText, remainingText, secondsLeft, isSvgPicture, svgDataUrl, type PairingCode } from "./devicesText";

const nowSeconds = () => Math.floor(Date.now() / 1000);

export function AddDeviceSheet({ address, onClose }: { address: string | null; onClose: () => void }) {
  const [code, setCode] = useState<PairingCode | null>(null);
  const [pinError, setPinError] = useState("");
  const [picture, setPicture] = useState<string | null>(null);
  const [now, setNow] = useState(nowSeconds);

  useEffect(() => {
    const clock = setInterval(() => setNow(nowSeconds()), 1000);
    return () => clearInterval(clock);
  }, []);

  useEffect(() => {
    if (!code || address === null) return;
    let live = true;
    api.joinQr(address, code.code).then(
      (svg) => live && isSvgPicture(svg) && setPicture(svg),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [code, address]);

  const pinTyped = async (pin: string) => {
    try {
      const answer = await api.pairingCode(pin);
      setPinError("");
      setNow(nowSeconds());
      setCode(answer);
      return true;
    } catch (e) {
      setPinError(e instanceof CommandError && e.code === "wrong_pin" ? "That isn't an owner's PIN." : errorText(e));
      return false;
    }
  };

  const left = code ? secondsLeft(code.expires_at, now) : 0;
  return (
    <Sheet title="Add a device" onClose={onClose}>
      {!code ? (
        <div class="stack">
          <p>A one-time code lets another till or phone join this shop. Enter your owner PIN to get one.</p>
          <PinPad onComplete={pinTyped} error={pinError} />
        </div>
      ) : (
        <div class="stack add-device">
          <p>
            For another <strong>till</strong> with Vantolo installed: connect it to the shop's Wi-Fi, open Vantolo and choose{" "}
            <strong>Join your shop</strong>. Scan this code, or enter:
          </p>
          {left > 0 && picture && (
            <img class="join-qr" src={svgDataUrl(picture)} alt="QR code to join the shop" />
          )}
          {address !== null && (
            <p>
              Main computer <strong>{address}</strong>
            </p>
          )}
          <p class="pairing-code" aria-label="Code">
            {codeText(code.code)}
          </p>
          {left > 0 ? <p>{remainingText(left)}</p> : <p class="warn">{CODE_RAN_OUT}</p>}
          <Button onClick={onClose}>Done</Button>
        </div>
      )}
    </Sheet>
  );
}
