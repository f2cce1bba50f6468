// The main computer's panel that puts Vantolo on a phone: a QR code of the phone's address, the
// same address to type, and, where the phone port has the shop's own certificate, how to get
// past the browser's warning and how to stop it for good.
import { useEffect, useState } from "preact/hooks";
import { Icon } from "../../components/icons";
import { Button, Sheet } from "../../components/ui";
import { api } from "../../lib/api";
import { isSvgPicture, svgDataUrl } from "./devicesText";

// The address a phone opens: the secure phone link when there is one, else the till port.
export function phoneAddress(address: string, phoneLink: string | null): string {
  return phoneLink ?? `http://${address}`;
}

// Where a phone downloads the shop's certificate: always over the till port's plain HTTP, since
// the phone does not trust the secure port yet.
export function certificateAddress(address: string): string {
  return `http://${address}/shop-certificate.crt`;
}

export function PhonePanel({ address, phoneLink }: { address: string; phoneLink: string | null }) {
  const [open, setOpen] = useState(false);
  return (
    <div class="phone-panel-open">
      <Button onClick={() => setOpen(true)}>
        <Icon name="smartphone" /> Use Vantolo on a phone
      </Button>
      {open && <PhoneSheet address={address} phoneLink={phoneLink} onClose={() => setOpen(false)} />}
    </div>
  );
}

function PhoneSheet({ address, phoneLink, onClose }: { address: string; phoneLink: string | null; onClose: () => void }) {
  const link = phoneAddress(address, phoneLink);
  const [picture, setPicture] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    api.joinQr(link, "").then(
      (svg) => live && isSvgPicture(svg) && setPicture(svg),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [link]);

  return (
    <Sheet title="Use Vantolo on a phone" onClose={onClose}>
      <div class="stack phone-panel">
        <p>
          Connect the phone to the shop's Wi-Fi and scan this with its camera. Vantolo opens in the phone's browser: sign in with your
          PIN. Nothing to install.
        </p>
        {picture && (
          <img class="join-qr" src={svgDataUrl(picture)} alt="QR code to open Vantolo on a phone" />
        )}
        <p>
          Or type <strong>{link}</strong> in the phone's browser.
        </p>
        {phoneLink !== null && (
          <>
            <p class="small">
              <strong>The first time</strong>, the phone warns that the connection isn't private: the page is secured by this shop's own
              certificate, not a public one. Tap <strong>Advanced</strong>, then <strong>Proceed</strong>. This is what lets the phone's
              camera scan barcodes live.
            </p>
            <p class="small">
              To stop the warning for good, install the shop's certificate on the phone: open <strong>{certificateAddress(address)}</strong>,
              then on Android go to Settings → Security → Install a certificate → CA certificate. On an iPhone, allow the profile, then turn
              it on in Settings → General → About → Certificate Trust Settings.
            </p>
          </>
        )}
        <p>The phone works while it is on the Wi-Fi and this computer has Vantolo open. Its sales use this computer's receipt numbers.</p>
        <Button onClick={onClose}>Done</Button>
      </div>
    </Sheet>
  );
}
