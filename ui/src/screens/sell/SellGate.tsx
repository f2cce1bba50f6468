// Sell as the router mounts it: the sell screen only while this tab has Sell (lib/sellTab.ts
// holds the rule), and otherwise the words that say where Sell is and a button that brings it
// here. Sell is asked for as the screen opens and given up as it is left, so a tab on another
// screen never keeps Sell from the tab the cashier is at. A tab that gave Sell up shows nothing of
// a cart it could act on; a sale it was sending goes on, and the tab that has Sell now says what
// became of it.
import { useEffect, useState } from "preact/hooks";
import { Button } from "../../components/ui";
import { finishingSales, loadId, tabId } from "../../lib/cart";
import type { ScreenProps } from "../../lib/screen";
import { browserWorld, makeSellTab, sellShown, sendingFrom, type SellTab, type SellTabState } from "../../lib/sellTab";
import { SellScreen } from "./SellScreen";

export const ELSEWHERE_TEXT = "Sell is open in another tab of this browser";
export const MOVED_TEXT = "Sell moved to another tab of this browser";

// One hold of Sell for the page, whichever visit to the screen asks.
let pageTab: SellTab | null = null;
export function sellTab(): SellTab {
  return (pageTab ??= makeSellTab(browserWorld(tabId(), loadId)));
}

const sendingHere = () => sendingFrom(finishingSales(), tabId(), loadId, Date.now());

export function SellGate(props: ScreenProps) {
  const sell = sellTab();
  const [state, setState] = useState<SellTabState>(sell.state());
  const [, setTick] = useState(0);
  useEffect(() => {
    const stop = sell.watch(setState);
    sell.open();
    setState(sell.state());
    // Back at a tab that was told Sell is elsewhere: it may be free by now.
    const shown = () => {
      if (document.visibilityState === "visible" && sell.state() === "elsewhere") sell.open();
    };
    const left = () => sell.close();
    const back = (e: PageTransitionEvent) => {
      if (e.persisted) sell.open();
    };
    document.addEventListener("visibilitychange", shown);
    window.addEventListener("pagehide", left);
    window.addEventListener("pageshow", back);
    return () => {
      stop();
      document.removeEventListener("visibilitychange", shown);
      window.removeEventListener("pagehide", left);
      window.removeEventListener("pageshow", back);
      sell.close();
    };
  }, []);
  // While Sell is elsewhere, what this tab was sending is looked at again as it settles.
  useEffect(() => {
    if (state !== "moved") return;
    const timer = setInterval(() => setTick((t) => t + 1), 2_000);
    return () => clearInterval(timer);
  }, [state]);

  if (sellShown(state)) return <SellScreen {...props} />;
  if (state !== "elsewhere" && state !== "moved") return <div class="screen sell" aria-busy="true" />;
  const moved = state === "moved";
  return (
    <div class="screen sell">
      <section class="empty" aria-label="Sell">
        <h1>{moved ? MOVED_TEXT : ELSEWHERE_TEXT}</h1>
        <p class="muted">
          {moved
            ? "Only one tab sells at a time. Press Sell here to sell in this tab again; the other tab then stops selling."
            : "Only one tab sells at a time, so no sale is rung up in two. Press Sell here to sell in this tab; the other tab then stops selling."}
        </p>
        {moved && sendingHere() && <p role="status">A sale this tab was finishing is still being saved. The tab that has Sell says what became of it.</p>}
        <Button variant="primary" onClick={() => sell.take()}>
          Sell here
        </Button>
      </section>
    </div>
  );
}
