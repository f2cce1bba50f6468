// The sell screen: find or scan items into the cart, price it, set it aside or take payment,
// and show the finished sale with its receipt. Keyboard first: the search box keeps the focus.
import { Fragment } from "preact";
import { useCallback, useEffect, useReducer, useRef, useState } from "preact/hooks";
import { ScanButton, type ScanAnswer } from "../../components/readers";
import { Button, Chip, Segmented } from "../../components/ui";
import { api } from "../../lib/api";
import { currentItems, liveItems } from "../../lib/itemList";
import {
  addSentHere, addTold, endFinishing, toldSales, finishingSales, loadId, markFinishing, removeSentHere, tabId, removeSetAside, sentHereSales, setAside, setAsideList, startFinishing, SET_ASIDE_FULL,
  SET_ASIDE_LIMIT, type FinishingSale, type SetAsideSale,
} from "../../lib/cart";
import { answerDropped, CommandError, errorText } from "../../lib/errors";
import { formatMoney } from "../../lib/money";
import { printAfterSale } from "../../lib/print";
import { saveMobileMoneyNetwork, type MobileMoneyNetwork } from "../../lib/storage";
import { cleanCode, looksLikeBarcode } from "../../lib/codes";
import { useSession } from "../../lib/session";
import type { ScreenProps } from "../../lib/screen";
import { ItemForm } from "../../components/ItemForm";
import { Thumb } from "../../components/pictures";
import { packQuantityText } from "../../lib/stockText";
import { indexOf, useLongWait, useSearchText } from "../../lib/itemIndex";
import "./sell.css";
import {
  asStoredCart, MAX_LINE_QTY, baseUnitsInCart, bringBack, canSellPacks, countInCart, lineKey, newSaleRecord, oneUnitPrice,
  overSellable, per, stockWarning, subtotal, total, unitPrice, type Payment, type SellItem,
} from "./sellCart";
import {
  afterRefusedSale, beingSavedText, checkingText, checkoutReducer, cutOffListText, CutOffWords, earlierLoadText, endsKept, heldLaterText, InOrder, keepItems,
  keptItems, newCheckout, newSaleText, notSavedText, otherTabText, portMovedText, saleNameOf, saleTimeText, savedBeforeStop, savedUnheardText, savedElsewhereText, settleFinishing, takenUpText, laterNewText,
  stopNewsText, unanswered, useSellCart, type CartAction, type ListedSale,
} from "./sellModel";
import { ASK_AGAIN_MS, markFor, MARK_RENEW_MS, SaleStates, type LookAnswer, type SaleState } from "./saleState";
import { sentIn, stillShown } from "../../lib/transport";
import { DiscountSheet, DoneSheet, PaymentSheet, readPayment, SetAsideSheet, WaitingSheet, creditFigures } from "./sheets";
import type { SaleView } from "../../lib/generated/contract";
import { OwnerPinSheet } from "../../components/selling";

// The message line; `code` is a barcode no item has, which an owner may add from here. `at` is
// how many codes had been taken from the box when it was shown.
// `sales`: stored sales listed under it, newest first, each with its time and total.
// `about`: the sale id whose not-saved word it holds, which goes once that sale is sent again.
// `watch`: the sales it tells as being saved elsewhere, asked about until the till has their end.
type Message = { text: string; parts?: string[]; watch?: string[]; warn?: boolean; code?: string; at?: number; sales?: ListedSale[]; about?: string };

// What stands in for an item list that did not come.
const NO_LIST: SellItem[] = [];
// The till's word on the sales an unclean stop cut off, read and acknowledged for this page's life.
const cutOffWords = new CutOffWords((_shown, noted) => api.salesCutOff(noted));

const UNANSWERED_SALE = "Don't ring this sale up again: once Vantolo answers, Sell says whether it was saved.";

// What this page knows of every sale it rang up or found kept in this browser, for its life.
const states = new SaleStates(tabId(), loadId);
// This page ends a sale's kept record: another page's ending of it means that page took it over.
function endKept(id: string) {
  states.unkept(id);
  endFinishing(id);
}
// The kept records of this browser, as every tab at this address shares them.
const syncKept = () => states.kept(finishingSales().map((k) => ({ saleId: k.cart.saleId, mark: k.sending ?? null })));

// The till's answer for a sale id, told to its state as it comes.
async function checkSale(id: string): Promise<SaleState> {
  syncKept();
  const asked = states.asking(id, Date.now());
  let answer: LookAnswer;
  try {
    answer = { sale: await api.sale(id) };
  } catch (e) {
    answer = e instanceof CommandError && e.code === "not_found" ? { none: true } : { failed: e };
  }
  return states.looked(asked, answer, Date.now());
}

// The one note the cart carries while the till may hold its sale.
function saleNote(state: SaleState, cart: { lines: readonly unknown[] } & Parameters<typeof saleNameOf>[0]): string | null {
  if (cart.lines.length === 0) return null;
  const name = saleNameOf(cart);
  if (state.kind === "sending") return state.by === "here" ? beingSavedText(name) : state.by === "another_tab" ? otherTabText(name) : earlierLoadText(name);
  if (state.kind === "unknown") return checkingText(name);
  return null;
}

export function SellScreen({ go }: ScreenProps) {
  const { session, status } = useSession();
  const pharmacy = status.pharmacy_mode;
  const owner = session.role === "owner";
  // The open cart lives for the signed-in person across visits to the screen, not across reloads.
  const { cart, current, dispatch } = useSellCart(session.user_id);
  // The list an earlier visit kept serves at once; this visit's answer replaces it when it comes.
  const [items, setItems] = useState<SellItem[] | null>(() => keptItems(session.role));
  const [search, setSearch] = useState("");
  const [highlight, setHighlight] = useState(0);
  const [message, setMessage] = useState<Message | null>(null);
  const [newCode, setNewCode] = useState<string | null>(null);
  const [waiting, setWaiting] = useState<SetAsideSale[]>(() => setAsideList());
  const [checkout, step] = useReducer(checkoutReducer, undefined, newCheckout);
  const { open, pay, done, doneMessage } = checkout;
  const box = useRef<HTMLInputElement>(null);
  const loading = useRef<Promise<SellItem[]> | null>(null);
  // The list in hand for handlers that run after an await, and whether this visit's answer came.
  const inHand = useRef<SellItem[] | null>(items);
  const answered = useRef(false);
  const asked = useRef(0);
  // What was taken from the box at Enter is looked up in its turn, one after another; `taken`
  // counts the codes and names taken.
  const [lookingUp, setLookingUp] = useState(0);
  const lookups = useRef<InOrder | null>(null);
  const inOrder = () => (lookups.current ??= new InOrder(setLookingUp));
  const taken = useRef(0);
  const sheetOpen = useRef(open);
  sheetOpen.current = open;

  const say = (m: Message) => setMessage({ ...m, at: taken.current });
  // The finished sale's sheet, its receipt noted as told in this browser.
  const showSold = (sale: SaleView, note?: string) => {
    addTold(sale.id);
    step({ type: "sold", sale, note });
  };
  // Renders again as the cart's sale changes state, in this tab or another.
  const [, setTick] = useState(0);
  const rethink = () => setTick((t) => t + 1);

  const loadItems = useCallback(() => {
    const ask = ++asked.current;
    const p = currentItems().then(liveItems);
    loading.current = p;
    // Only the latest ask speaks for the till: an earlier answer that comes late is dropped.
    p.then(
      (list) => {
        if (ask !== asked.current) return;
        answered.current = true;
        keepItems(session.role, list);
        inHand.current = list;
        setItems(list);
        // The index of the new list is made while the cashier is not typing.
        setTimeout(() => indexOf(list).prepare(), 0);
        dispatch({ type: "items", items: list });
      },
      (e: unknown) => {
        if (ask !== asked.current || answerDropped(e)) return;
        answered.current = true;
        say({ text: errorText(e), warn: true });
        if (!inHand.current) {
          inHand.current = NO_LIST;
          setItems(NO_LIST);
        }
      },
    );
    return p;
  }, [session.role, dispatch]);

  // Whether this visit is still on screen: what it settles after leaving is never shown.
  const onScreen = useRef(true);
  useEffect(() => {
    onScreen.current = true;
    void loadItems();
    // A sale not settled now (the list or the till did not answer) is kept for the next visit.
    settleKeptSale().catch(() => undefined);
    return () => {
      onScreen.current = false;
    };
  }, []);

  // While the till may hold the cart's sale and cannot yet say, it is asked again every few
  // seconds, so the words follow what the till has as soon as it answers; another tab's mark is
  // read again at the same pace, and at once when another tab writes it.
  useEffect(() => {
    const again = () => {
      syncKept();
      rethink();
      void askAboutCart().catch(() => undefined);
      void askAboutWatched().catch(() => undefined);
    };
    const timer = setInterval(again, ASK_AGAIN_MS);
    const stored = (e: StorageEvent) => {
      if (e.key === null || e.key.startsWith("vantolo.finishing")) {
        syncKept();
        rethink();
      }
    };
    window.addEventListener("storage", stored);
    return () => {
      clearInterval(timer);
      window.removeEventListener("storage", stored);
    };
  }, []);

  // The items as loaded, waiting for the first load when it has not come yet.
  const loaded = async (): Promise<SellItem[]> => inHand.current ?? (await (loading.current ?? loadItems()).catch(() => [] as SellItem[]));
  // The same for a cart put back from storage, which fails when no list came: an empty stand-in
  // would bring the cart back without its lines and lose the sale it was kept for.
  const loadedForCart = async (): Promise<SellItem[]> =>
    inHand.current && inHand.current !== NO_LIST ? inHand.current : await (loading.current ?? loadItems());

  // A sale this browser sent without hearing back (the program stopped, the page was reloaded, the
  // answer was lost or refused): what the till now answers for its sale id, its receipt when it
  // stored it, else its cart back for Finish under the same id. The cart on screen is asked
  // about too, before Pay can take a payment for it. The till's own word goes with it: the sales
  // it saved just before an unclean stop (named to their person, whatever address the page is
  // opened at, until a page has shown them: the page says so once they are on screen) and, to a
  // page at the new address when the last port was taken, why the address changed and, after an
  // unclean stop, the person's sales saved before it, said to each person once.
  const settleKeptSale = async () => {
    const cutOff = await cutOffWords.read();
    const told = toldSales();
    const held = current();
    const here = {
      device: status.device?.id ?? null,
      userId: session.user_id,
      held,
      now: new Date(),
      nameOf: (id: string) => status.people.find((p) => p.id === id)?.name ?? null,
      sentHere: sentHereSales(),
      // A sale whose receipt this browser showed is no news, whatever the till names.
      cutOff: (cutOff?.fresh ?? []).filter((c) => !told.has(c.id)),
      states,
    };
    const settled = await settleFinishing(finishingSales(), here, (id) => api.sale(id), loadedForCart);
    // The run's news, for a page at the new address (a phone's page is served elsewhere). After an
    // unclean stop it lists what the till saved for the person, or waits for a visit that can.
    let news: { text: string; sales: ListedSale[] } | null = null;
    const port = cutOff?.port ?? null;
    if (cutOff && port && window.location.port === String(port.served)) {
      if (!cutOff.stopped) news = { text: portMovedText(port), sales: [] };
      else {
        const today = await api.salesToday().catch(() => null);
        if (today) {
          const sales = savedBeforeStop(settled.listed, today, session.name, cutOff.stopped);
          news = { text: stopNewsText(port, sales.length), sales };
        }
      }
    }
    // Left before the answers came: everything stays for the next visit to say.
    if (!onScreen.current) return;
    // What another tab took over while the till was being asked is theirs now: read the records
    // again before ending or taking back any.
    syncKept();
    const stillKept = new Set(finishingSales().map((k) => k.cart.saleId));
    for (const id of settled.forget) endKept(id);
    removeSentHere(settled.told);
    const said: string[] = [];
    let listed: ListedSale[] = [];
    if (news) {
      said.push(news.text);
      listed = news.sales;
    } else if (settled.listed.length > 0) {
      said.push(cutOffListText(settled.listed.length));
      listed = settled.listed;
    }
    const heldNow = states.stateOf(held.saleId, Date.now());
    if (heldNow.kind === "saved" && current().saleId === held.saleId) said.push(...movedOn(heldNow.sale));
    rethink();
    const takenElsewhere = heldNow.kind === "not_saved" && heldNow.elsewhere && current().saleId === held.saleId;
    if (takenElsewhere) {
      dispatch({ type: "moved_on" });
      // Said once, though this tab's own list of what it sent may say it too.
      if (!settled.waiting.includes(takenUpText)) said.push(takenUpText);
    }
    if (settled.back && current().lines.length === 0 && stillKept.has(settled.back.cart.saleId)) {
      endKept(settled.back.cart.saleId);
      dispatch({ type: "replace", cart: settled.back.cart });
      said.push(settled.back.note);
    }
    // The cart another tab took is not here to be finished: no word says it is.
    if (settled.waiting && !(takenElsewhere && settled.waiting.includes(notSavedText))) said.push(settled.waiting);
    const about = settled.back?.cart.saleId ?? (settled.waiting.includes(notSavedText) ? held.saleId : undefined);
    // Each sale's word on a line of its own, so no "this sale" is left to guess.
    if (said.length > 0) say({ text: said.join(" "), parts: said, sales: listed, about, watch: settled.watch });
    if (settled.saved) showSold(settled.saved.sale, settled.saved.note);
    if (cutOff) void cutOffWords.shown(cutOff.named, [...settled.cutOffShown, ...cutOff.named.filter((id) => told.has(id))], news !== null);
  };

  // The cart's sale is saved: the till's receipt was named, and the cart moves on to a new sale,
  // with what was rung meanwhile and the word that it is one. Answers that word, if any.
  const movedOn = (sale: SaleView): string[] => {
    const later = current().later ?? [];
    endKept(sale.id);
    removeSentHere([sale.id]);
    dispatch({ type: "moved_on" });
    return later.length > 0 ? [newSaleText(later, sale.receipt_no)] : [];
  };

  // What the till's answer for the cart's sale asks of the screen: saved, its receipt first; not
  // saved, the cart back to be finished under its id, with what was rung meanwhile.
  const actOn = (id: string, state: SaleState) => {
    rethink();
    if (current().saleId !== id) return;
    if (state.kind === "saved") {
      const words = movedOn(state.sale);
      setMessage(words.length > 0 ? { text: words.join(" "), at: taken.current } : null);
      showSold(state.sale, savedUnheardText(state.sale));
      states.forget(id);
    } else if (state.kind === "not_saved" && state.elsewhere) {
      // Another tab took its cart back to be finished there: this copy goes, and what was rung
      // meanwhile is a sale of its own.
      const later = current().later ?? [];
      dispatch({ type: "moved_on" });
      if (sheetOpen.current === "pay") step({ type: "close" });
      say({ text: [takenUpText, ...(later.length > 0 ? [laterNewText(later)] : [])].join(" ") });
    } else if (state.kind === "not_saved") {
      // Taken back by another tab while the till was asked: the elsewhere word, not this one.
      syncKept();
      const now = states.stateOf(id, Date.now());
      if (now.kind === "not_saved" && now.elsewhere) return actOn(id, now);
      endKept(id);
      if (current().later?.length) dispatch({ type: "later_in" });
      if (sheetOpen.current === "pay") step({ type: "pay_refused", error: notSavedText });
      else say({ text: notSavedText, about: id });
    }
  };

  // Runs `act` on the cart only while its sale may change: else the till is asked first, and the
  // act runs once it answers that it has no such sale. Answers whether it ran.
  const whenFree = async (act: () => void | Promise<void>): Promise<boolean> => {
    const id = current().saleId;
    syncKept();
    if (states.mayChange(id, Date.now())) {
      await act();
      return true;
    }
    const state = await checkSale(id);
    actOn(id, state);
    if (state.kind !== "not_saved" || current().saleId !== id) return false;
    await act();
    return true;
  };

  // The first item `pick` finds. A list kept from an earlier visit may lack what was added since
  // (on this till or another), so what it does not find waits for this visit's answer.
  const find = async (pick: (list: SellItem[]) => SellItem | undefined): Promise<SellItem | undefined> => {
    const hit = pick(await loaded());
    if (hit || answered.current) return hit;
    await loading.current?.catch(() => undefined);
    return pick(inHand.current ?? []);
  };

  const focusBox = () => box.current?.focus();
  useEffect(() => {
    if (open === null) focusBox();
  }, [open]);

  // A code goes to its item through the index's map at Enter; the results follow the typing
  // once the keys pause at a big shop.
  const shownText = useSearchText(search, items?.length ?? 0);
  const results = shownText.trim() === "" || !items ? [] : indexOf(items).search(shownText, 8);
  // The list has not come yet (the first visit after a start): said once the wait is seen.
  const waitingForList = useLongWait(items === null);
  // Codes taken at Enter wait for the list only when it has not come.
  const waitingForCodes = useLongWait(lookingUp > 0);

  // Puts n line units of an item into the cart; answers the warning when pharmacy stock refuses it.
  const put = (item: SellItem, n: number, pack: boolean): string | null => {
    const more = n * (pack ? item.pack_size ?? 1 : 1);
    const warning = pharmacy ? stockWarning(current(), item, more) : null;
    if (warning) {
      say({ text: warning, warn: true });
      return warning;
    }
    // Rung while the till may hold the cart's sale: held beside it until the till says, and asked.
    if (!states.mayChange(current().saleId, Date.now())) {
      dispatch({ type: "later", item, n, pack });
      void askAboutCart();
      return null;
    }
    dispatch({ type: "add", item, n, pack });
    return null;
  };

  // A change to the cart's lines, once its sale may change.
  const change = (action: CartAction) => void whenFree(() => void dispatch(action)).catch(() => undefined);

  // The sales Sell told as being saved elsewhere: once one is no longer on its way, the visit's
  // settling runs again and says what the till has for it.
  const watched = useRef<string[]>([]);
  watched.current = message?.watch ?? [];
  const settlingAgain = useRef(false);
  const askAboutWatched = async () => {
    if (settlingAgain.current || watched.current.length === 0) return;
    settlingAgain.current = true;
    try {
      for (const id of watched.current) {
        const state = await checkSale(id);
        if (state.kind === "sending") continue;
        setMessage((m) => (m?.watch?.includes(id) ? null : m));
        // Saved: said here too, in place of "being saved"; the settling then says the rest.
        if (state.kind === "saved" && !finishingSales().some((k) => k.cart.saleId === id)) {
          addTold(id);
          say({ text: savedElsewhereText(state.sale) });
        }
        await settleKeptSale();
        break;
      }
    } finally {
      settlingAgain.current = false;
    }
  };

  // Asks the till about the cart's sale, one question at a time, and acts on its answer.
  const askingNow = useRef(false);
  const askAboutCart = async () => {
    const id = current().saleId;
    if (askingNow.current || !states.needsAsking(id, Date.now())) return;
    askingNow.current = true;
    try {
      actOn(id, await checkSale(id));
    } finally {
      askingNow.current = false;
    }
  };

  // Adds n line units of an item chosen on the screen, and gives the box back empty.
  const add = (item: SellItem, n = 1, pack = false): string | null => {
    setSearch("");
    setHighlight(0);
    const warning = put(item, n, pack);
    if (!warning) setMessage(null);
    focusBox();
    return warning;
  };

  const openPayment = async () => {
    const over = pharmacy ? overSellable(current()) : null;
    if (over) {
      say({ text: stockWarning({ ...current(), lines: [] }, over.item, baseUnitsInCart(current(), over.item.id)) ?? "", warn: true });
      return;
    }
    if (current().lines.length === 0) return;
    const id = current().saleId;
    if (!(await whenFree(() => undefined)) || current().saleId !== id || sheetOpen.current !== null) return;
    step({ type: "start_pay" });
  };

  // The code or name taken as the `index`th, with the result that was highlighted then.
  const lookUp = async (text: string, highlighted: number, index: number) => {
    const code = cleanCode(text);
    const byCode = code === "" ? undefined : await find((list) => indexOf(list).byBarcode(code));
    const picked =
      byCode ??
      (await find((list) => {
        const shown = indexOf(list).search(text, 8);
        return shown.length > 0 ? shown[Math.min(highlighted, shown.length - 1)] : undefined;
      }));
    if (picked) {
      // A message shown before this code was taken has been seen; one that a code taken with it
      // raised has not, and stays.
      if (!put(picked, 1, false)) setMessage((m) => (m && (m.at ?? 0) >= index ? m : null));
    } else if (looksLikeBarcode(code)) {
      say(owner ? { text: `No item has the barcode ${code}.`, warn: true, code } : { text: `No item has the barcode ${code}. Ask the owner to add it.`, warn: true });
    } else say({ text: `Nothing called "${text}".`, warn: true });
  };

  // What the box holds is taken at the key press and the box is ready for the next code at once,
  // whether or not the item list has come: a scanner sends the next code straight after. An
  // empty Enter asks for payment once every code before it is in the cart.
  const enter = (field: HTMLInputElement) => {
    const text = field.value;
    const highlighted = highlight;
    field.value = "";
    setSearch("");
    setHighlight(0);
    const payment = () => {
      // Not over a sheet that opened meanwhile, such as the payment an earlier Enter opened.
      if (sheetOpen.current === null) return openPayment();
    };
    const index = text.trim() === "" ? 0 : ++taken.current;
    inOrder()
      .run(index === 0 ? payment : () => lookUp(text, highlighted, index))
      .catch((e: unknown) => say({ text: errorText(e), warn: true }));
  };

  const addNewItem = (code: string) => {
    setNewCode(code);
    step({ type: "show", sheet: "item" });
  };

  // The owner's new item comes from the reloaded list, so the cart holds it as the till stores it.
  const newItemSaved = async (id: string) => {
    step({ type: "close" });
    setNewCode(null);
    const list = await loadItems().catch(() => null);
    const made = list?.find((i) => i.id === id);
    if (made) add(made);
  };

  // Camera scans take their turn behind the codes typed before them.
  const scanned = (code: string): Promise<ScanAnswer> => inOrder().run(() => scannedNow(code));

  const scannedNow = async (code: string): Promise<ScanAnswer> => {
    const item = await find((list) => indexOf(list).byBarcode(code));
    if (!item && owner) {
      // The form opens once the scan dialog has gone, so the dialog hands the focus back first.
      setTimeout(() => addNewItem(code), 0);
      return { message: `New barcode ${code}`, close: true };
    }
    if (!item) return { message: `No item has the barcode ${code}. Ask the owner to add it.`, tone: "warn" };
    const warning = add(item);
    if (warning) return { message: warning, tone: "warn" };
    return { message: `${item.name} · ${formatMoney(oneUnitPrice(item, current().wholesale))} · ${countInCart(current())} in the cart` };
  };

  const rx = pharmacy ? Array.from(new Set(cart.lines.filter((l) => l.item.rx_only).map((l) => l.item.name))) : [];

  const finished = (sale: SaleView) => {
    const later = current().saleId === sale.id ? current().later ?? [] : [];
    showSold(sale);
    if (current().saleId === sale.id) dispatch({ type: "moved_on" });
    if (later.length > 0) say({ text: newSaleText(later, sale.receipt_no) });
    void loadItems();
    printAfterSale(sale.id, (m) => say({ text: `Printing failed: ${m}`, warn: true }));
  };

  // Sends the sale; a refusal is thrown back to the caller, which shows it where it belongs.
  // When this sale's id was already used by a sale that holds another cart (its reply was lost
  // and the cart changed since), the cart keeps its lines under a new id, so the next Pay
  // records it as a sale of its own.
  const send = async (payment: Payment, ownerPin: string | null) => {
    // The network is this device's choice from the moment a mobile-money payment is sent.
    if (payment.mobileMoney) saveMobileMoneyNetwork(payment.mobileMoney.provider as MobileMoneyNetwork);
    const record = newSaleRecord(current(), payment, ownerPin);
    // Kept until the till's answer reaches its person: without an answer the page cannot tell a
    // stored sale from one that never arrived, and a refusal given once its person has gone from
    // the screen is told to them at their next visit to Sell. This tab notes it as its own.
    const kept: FinishingSale = {
      device: status.device?.id ?? null,
      by: session.user_id,
      name: session.name,
      signIn: session.session_id,
      at: new Date().toISOString(),
      cart: asStoredCart(current()),
    };
    // A try of this sale id went unanswered before: whatever this one is refused, that one may
    // have been saved, and the till is asked before anything is said of it.
    const earlier = finishingSales().some((k) => k.cart.saleId === record.id);
    // Its mark tells every other tab, and a reload of this one, that it is on its way.
    const sending = states.sent(record.id, earlier);
    startFinishing({ ...kept, sending: markFor(states, Date.now()) });
    addSentHere({ saleId: record.id, by: kept.by, name: kept.name, at: kept.at });
    // The mark lasts as long as the call itself, past a dropped answer.
    const renew = setInterval(() => markFinishing(record.id, markFor(states, Date.now())), MARK_RENEW_MS);
    const over = () => {
      clearInterval(renew);
      sending.over();
      markFinishing(record.id, null);
      rethink();
    };
    // Words that said this sale was not saved go as it is sent again.
    setMessage((m) => (m?.about === record.id ? null : m));
    rethink();
    // The sign-in the Finish was sent in: its receipt ends the kept record only once it is on
    // screen for that person; an answer heard as the page turns to someone else leaves it kept.
    const sentAs = sentIn("complete_sale");
    try {
      const sale = await api.completeSale(record, over);
      sending.answered({ sale });
      if (stillShown(sentAs) && onScreen.current) {
        endKept(record.id);
        removeSentHere([record.id]);
        finished(sale);
      }
    } catch (e) {
      sending.answered({ failed: e });
      if (endsKept(e, earlier)) {
        endKept(record.id);
        removeSentHere([record.id]);
      }
      // Refused before anything was saved: what was rung meanwhile joins the cart again.
      if (current().saleId === record.id && current().later?.length && states.mayChange(record.id, Date.now())) dispatch({ type: "later_in" });
      const next = afterRefusedSale(e);
      if (next.askTill) void askAboutCart().catch(() => undefined);
      if (next.reloadItems) void loadItems();
      throw e;
    } finally {
      rethink();
    }
  };

  // Finish sends the cart's sale while it may change, or again after its own try went unanswered
  // while this browser still keeps that try's record with the same lines; else the till is asked.
  const mayFinish = async (): Promise<boolean> => {
    const id = current().saleId;
    syncKept();
    if (states.mayChange(id, Date.now())) return true;
    const mine = finishingSales().find((k) => k.cart.saleId === id);
    if (states.stateOf(id, Date.now()).kind === "unknown" && mine && JSON.stringify(mine.cart.lines) === JSON.stringify(asStoredCart(current()).lines)) return true;
    const state = await checkSale(id);
    actOn(id, state);
    return current().saleId === id && states.mayChange(id, Date.now());
  };

  const finish = async (tender: number | null) => {
    if (!(await mayFinish())) return;
    const state = tender == null ? pay : { ...pay, tender };
    const payment = readPayment(state, total(current()), rx);
    if (typeof payment === "string") return step({ type: "pay_invalid", error: payment });
    step({ type: "paying" });
    try {
      await send(payment, null);
    } catch (e) {
      if (e instanceof CommandError && e.code === "needs_owner_pin") step({ type: "needs_pin", pay: state });
      else if (unanswered(e)) step({ type: "pay_refused", error: `${errorText(e)} ${UNANSWERED_SALE}` });
      else step({ type: "pay_refused", error: errorText(e) });
    }
  };

  const approvalLine = () => {
    const c = current();
    const parts: string[] = [];
    if (c.wholesale && !status.cashier_can_wholesale) parts.push("This sale is at wholesale prices.");
    if (pay.method === "credit" && pay.customer) {
      const { owes } = creditFigures(pay, total(c));
      if (owes != null && pay.customer.credit_limit >= 0 && owes > pay.customer.credit_limit) {
        parts.push(`${pay.customer.name} would owe ${formatMoney(owes)}, over their limit of ${formatMoney(pay.customer.credit_limit)}.`);
      }
    }
    if (c.discount > 0) parts.push(`A discount of ${formatMoney(c.discount)} may be above the cashier's limit.`);
    return parts.length ? parts.join(" ") : "This sale needs the owner's approval.";
  };

  const approve = async (pin: string) => {
    const payment = readPayment(pay, total(current()), rx);
    if (typeof payment === "string") throw new CommandError(payment, "invalid");
    await send(payment, pin);
  };

  const doSetAside = (label: string) =>
    void whenFree(() => setAsideNow(label)).then((ran) => {
      if (!ran && sheetOpen.current === "aside") step({ type: "close" });
    });
  const setAsideNow = (label: string) => {
    if (setAsideList().length >= SET_ASIDE_LIMIT) {
      step({ type: "close" });
      say({ text: SET_ASIDE_FULL, warn: true });
      return;
    }
    try {
      setWaiting(setAside({ ...asStoredCart(current()) }, label, session.name));
    } catch {
      step({ type: "close" });
      say({ text: SET_ASIDE_FULL, warn: true });
      return;
    }
    dispatch({ type: "new_sale" });
    step({ type: "close" });
    say({ text: "Set aside. Bring it back from Waiting when the customer returns." });
  };

  const doBringBack = async (record: SetAsideSale) => {
    if (!(await whenFree(() => undefined))) {
      if (sheetOpen.current === "waiting") step({ type: "close" });
      return;
    }
    const known = await loadedForCart();
    let list = removeSetAside(record.id);
    const notes: string[] = [];
    if (current().lines.length > 0) {
      list = setAside({ ...asStoredCart(current()) }, "", session.name);
      notes.push("The sale you had open is waiting now.");
    }
    setWaiting(list);
    const { cart: back, missing } = bringBack(record, known);
    if (missing.length > 0) notes.push(`No longer for sale, so left out: ${missing.join(", ")}.`);
    if (total(back) !== record.total) notes.push(`Prices changed since it was set aside: the total is now ${formatMoney(total(back))}.`);
    dispatch({ type: "replace", cart: back });
    step({ type: "close" });
    setMessage(notes.length ? { text: notes.join(" ") } : null);
  };

  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Enter") {
      e.preventDefault();
      enter(e.currentTarget as HTMLInputElement);
    } else if (e.key === "ArrowDown") {
      e.preventDefault();
      setHighlight((h) => Math.min(h + 1, Math.max(results.length - 1, 0)));
    } else if (e.key === "ArrowUp") {
      e.preventDefault();
      setHighlight((h) => Math.max(h - 1, 0));
    } else if (e.key === "Escape") {
      setSearch("");
      setHighlight(0);
    }
  };

  const sub = subtotal(cart);
  const tot = total(cart);
  const blocked = pharmacy && overSellable(cart) !== null;
  const empty = cart.lines.length === 0;
  syncKept();
  const saleState = states.stateOf(cart.saleId, Date.now());
  const note = saleNote(saleState, cart);

  return (
    <div class="screen sell">
      <section class="sell-find" aria-label="Find items">
        <div class="screen-head">
          <h1>Sell</h1>
          <div class="row">
            {waiting.length > 0 && <Button onClick={() => step({ type: "show", sheet: "waiting" })}>{`Waiting (${waiting.length})`}</Button>}
            <Button variant="ghost" onClick={() => go("sales")}>
              Today's sales
            </Button>
          </div>
        </div>
        <div class="sell-search">
          <input
            ref={box}
            class="sell-box"
            aria-label="Find an item"
            placeholder="Scan, or type a name"
            autocomplete="off"
            value={search}
            onInput={(e) => {
              setSearch(e.currentTarget.value);
              setHighlight(0);
            }}
            onKeyDown={onKey}
          />
          <ScanButton
            title="Scan to sell"
            hint="Hold each barcode inside the frame. Each scan adds the item to the cart by itself."
            onCode={scanned}
            onProblem={(text) => say({ text, warn: true })}
          />
        </div>
        {message && (
          <div class={message.sales?.length ? "stack sell-message" : "row sell-message"} role="status">
            {(message.parts ?? [message.text]).map((part, i) => (
              <Fragment key={i}>
                <p class={message.warn ? "warn" : ""}>{part}</p>
                {/* The list belongs to the first word, which names the sales in it. */}
                {i === 0 && message.sales && message.sales.length > 0 && (
                  <ul class="list" aria-label="Saved sales">
                    {message.sales.map((s) => (
                      <li key={s.id} class="list-row">{`Receipt ${s.receipt_no} · ${saleTimeText(s.at)} · ${formatMoney(s.total)}`}</li>
                    ))}
                  </ul>
                )}
              </Fragment>
            ))}
            {message.code && owner && (
              <Button variant="primary" onClick={() => addNewItem(message.code!)}>
                Add this item
              </Button>
            )}
          </div>
        )}
        {results.length > 0 && (
          <ul class="list sell-results" role="listbox" aria-label="Matching items">
            {results.map((item, i) => {
              const stock = pharmacy ? `${packQuantityText(item.sellable, item)} in date` : `${packQuantityText(item.on_hand, item)} on record`;
              const chip = pharmacy && item.sellable <= 0 && (item.expired_qty ?? 0) > 0 ? "EXPIRED" : item.sellable <= 0 ? "NONE" : null;
              return (
                <li
                  key={item.id}
                  role="option"
                  aria-selected={i === highlight}
                  class={`list-row sell-result ${i === highlight ? "lit" : ""}`}
                  onMouseEnter={() => setHighlight(i)}
                  onMouseDown={(e) => e.preventDefault()}
                  onClick={() => add(item)}
                >
                  <Thumb id={item.id} version={item.photo ?? null} name={item.name} />
                  <span class="grow">
                    <strong>{item.name}</strong>
                    <small class="muted">{`${[item.generic_name, item.strength].filter(Boolean).join(" ")}${item.generic_name || item.strength ? " · " : ""}${stock}`}</small>
                  </span>
                  {chip && <Chip tone="coral">{chip}</Chip>}
                  {item.rx_only && <Chip tone="plain">RX</Chip>}
                  <span>{formatMoney(oneUnitPrice(item, cart.wholesale))}</span>
                </li>
              );
            })}
          </ul>
        )}
        {waitingForList && (
          <p class="muted" role="status">
            Getting the items…
          </p>
        )}
        {search === "" && empty && <p class="muted">Scan a barcode or type part of a name, then press Enter. Press Enter again on an empty box to take payment.</p>}
      </section>

      <section
        class="sell-cart card"
        aria-label="Cart"
        aria-busy={lookingUp > 0}
        data-sale-id={cart.saleId}
        data-sale-state={empty && saleState.kind !== "sending" ? "open" : saleState.kind}
        data-sale-by={saleState.kind === "sending" ? saleState.by : undefined}
      >
        {note && (
          <p class="sell-sale-note warn" role="status">
            {note}
          </p>
        )}
        {cart.later && cart.later.length > 0 && (
          <p class="sell-sale-later" role="status">
            {heldLaterText(cart.later)}
          </p>
        )}
        <div class="row sell-cart-head">
          <Segmented
            label="Prices"
            value={cart.wholesale}
            onChange={(w) => {
              change({ type: "prices", wholesale: w });
              focusBox();
            }}
            choices={[[false, "Retail"], [true, "Wholesale"]]}
          />
          <Button disabled={empty} onClick={() => void whenFree(() => step({ type: "show", sheet: "aside" }))}>
            Set aside
          </Button>
        </div>
        {cart.wholesale && (
          <p class="muted">
            {`Wholesale prices. Items without one sell at the normal price.${!owner && !status.cashier_can_wholesale ? " The owner's PIN is needed at Pay." : ""}`}
          </p>
        )}
        {empty ? (
          <p class="muted">{waitingForCodes ? "What you scanned goes into the cart once the items come." : "The cart is empty."}</p>
        ) : (
          <ul class="list">
            {cart.lines.map((l) => {
              const key = lineKey(l);
              const price = unitPrice(l, cart.wholesale);
              const units = baseUnitsInCart(cart, l.item.id);
              const packable = !l.pack && !!l.item.pack_unit && (l.item.pack_size ?? 1) > 1;
              const name = l.pack ? `${l.item.name} · ${l.item.pack_unit} of ${per(l)}` : l.item.name;
              return (
                <li key={key} class="list-row cart-line" aria-label={name}>
                  <div class="cart-line-head">
                    <Thumb id={l.item.id} version={l.item.photo ?? null} name={l.item.name} />
                    <div class="grow">
                      <strong>{name}</strong>
                      <div class="row">
                        {pharmacy && units > l.item.sellable ? (
                          <Chip tone="coral">{`ONLY ${l.item.sellable} CAN BE SOLD`}</Chip>
                        ) : units > l.item.on_hand ? (
                          <Chip tone="amber">{l.item.on_hand <= 0 ? "NONE ON RECORD" : `ONLY ${l.item.on_hand} ON RECORD`}</Chip>
                        ) : null}
                        {l.item.rx_only && <Chip tone="coral">RX ONLY: ASK FOR THE PRESCRIPTION</Chip>}
                      </div>
                    </div>
                    <Button variant="ghost" aria-label={`Remove ${name}`} onClick={() => (change({ type: "set_qty", key, qty: 0 }), focusBox())}>
                      ✕
                    </Button>
                  </div>
                  <div class="cart-line-foot">
                    <div class="row">
                      <button type="button" class="btn btn-secondary step" aria-label="One less" onClick={() => (change({ type: "set_qty", key, qty: l.qty - 1 }), focusBox())}>
                        −
                      </button>
                      <input
                        class="qty-box"
                        inputMode="numeric"
                        aria-label={`Quantity of ${name}`}
                        value={String(l.qty)}
                        onInput={(e) => {
                          const digits = e.currentTarget.value.replace(/\D/g, "");
                          const n = Number(digits);
                          // Past the cap the box shows the quantity the line really has.
                          e.currentTarget.value = n > MAX_LINE_QTY ? String(MAX_LINE_QTY) : digits;
                          if (digits !== "" && n > 0) change({ type: "set_qty", key, qty: n });
                        }}
                        onKeyDown={(e) => {
                          if (e.key === "Enter") {
                            e.preventDefault();
                            focusBox();
                          }
                        }}
                      />
                      <button type="button" class="btn btn-secondary step" aria-label="One more" onClick={() => (add(l.item, 1, l.pack), focusBox())}>
                        +
                      </button>
                      {packable && (
                        <Button onClick={() => (canSellPacks(l.item, cart.wholesale) ? add(l.item, 1, true) : add(l.item, l.item.pack_size ?? 1, false))}>
                          {`+ 1 ${l.item.pack_unit}${canSellPacks(l.item, cart.wholesale) ? ` ${formatMoney(unitPrice({ ...l, pack: true }, cart.wholesale))}` : ""}`}
                        </Button>
                      )}
                    </div>
                    <div class="cart-line-money">
                      <small class="muted">{`× ${formatMoney(price)}`}</small>
                      <strong>{formatMoney(l.qty * price)}</strong>
                    </div>
                  </div>
                </li>
              );
            })}
          </ul>
        )}
        <div class="sell-foot stack">
          {cart.discount > 0 && (
            <>
              <p class="sum-line">
                <span>Subtotal</span>
                <span>{formatMoney(sub)}</span>
              </p>
              <button type="button" class="link-btn sum-line" onClick={() => void whenFree(() => step({ type: "show", sheet: "discount" }))}>
                <span>Discount</span>
                <span>{`−${formatMoney(cart.discount)}`}</span>
              </button>
            </>
          )}
          <p class="sum-line total">
            <span>Total</span>
            <strong class="big" aria-live="polite" aria-label="Total">
              {formatMoney(tot)}
            </strong>
          </p>
          <div class="row">
            <Button disabled={empty} onClick={() => void whenFree(() => step({ type: "show", sheet: "discount" }))}>
              Discount
            </Button>
            <Button
              variant="ghost"
              disabled={empty}
              onClick={() => {
                change({ type: "clear" });
                focusBox();
              }}
            >
              Clear
            </Button>
            <Button variant="primary" disabled={empty || blocked} onClick={() => void openPayment()}>
              Pay
            </Button>
          </div>
        </div>
      </section>

      {open === "discount" && (
        <DiscountSheet
          sub={sub}
          current={cart.discount}
          onApply={(d) => {
            step({ type: "close" });
            change({ type: "discount", amount: d });
          }}
          onClose={() => step({ type: "close" })}
        />
      )}
      {open === "aside" && <SetAsideSheet lines={cart.lines.length} total={tot} onSave={doSetAside} onClose={() => step({ type: "close" })} />}
      {open === "waiting" && (
        <WaitingSheet
          list={waiting}
          onBack={(r) =>
            doBringBack(r).catch((e: unknown) => {
              if (!answerDropped(e)) say({ text: errorText(e), warn: true });
            })
          }
          onRemove={(r) => {
            const list = removeSetAside(r.id);
            setWaiting(list);
            if (list.length === 0) step({ type: "close" });
          }}
          onClose={() => step({ type: "close" })}
        />
      )}
      {open === "pay" && (
        <PaymentSheet
          total={tot}
          rx={rx}
          state={pay}
          setState={(p) => step({ type: "edit_pay", pay: p })}
          busy={checkout.busy}
          error={checkout.error}
          onFinish={(t) => void finish(t)}
          onClose={() => step({ type: "close" })}
        />
      )}
      {open === "pin" && (
        <OwnerPinSheet
          title="Owner's approval"
          why={approvalLine()}
          act={approve}
          onClose={() => {
            // Back to the payment, where a quick amount pressed before is pressed again if wanted.
            step({ type: "back_to_pay" });
          }}
        />
      )}
      {open === "item" && newCode !== null && (
        <ItemForm
          item={null}
          barcode={newCode}
          onClose={() => {
            step({ type: "close" });
            setNewCode(null);
          }}
          onSaved={(id) => void newItemSaved(id)}
        />
      )}
      {open === "done" && done && (
        <DoneSheet
          sale={done}
          note={checkout.doneNote}
          message={doneMessage}
          say={(text) => step({ type: "say", text })}
          onClose={() => {
            states.forget(done.id);
            step({ type: "close" });
          }}
        />
      )}
    </div>
  );
}
