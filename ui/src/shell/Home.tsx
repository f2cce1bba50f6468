// The owner's first screen: today's figures and the tiles that lead to the work waiting.
import { useEffect, useState } from "preact/hooks";
import { Button, Chip, Money } from "../components/ui";
import { api } from "../lib/api";
import { greeting, homeDateText } from "../lib/dates";
import { inPhoneBrowser } from "../lib/modes";
import { countOf } from "../lib/counts";
import { formatMoney } from "../lib/money";
import type { CloseStatus } from "../lib/generated/contract";
import type { ScreenProps } from "../lib/screen";
import { useSession } from "../lib/session";

interface Figures {
  notice?: { text: string } | null;
  owedSuppliers?: number;
  stock?: { low: number; toCount: number };
  today?: { total: number; sales: number; cash: number; mobile: number; voided: number; profit: number | null };
  credit?: number;
  close?: { label: string; value: string; explain: boolean };
  expiry?: { expiring: number; expired: number };
}

const DOTS = "…";
const num = (v: unknown) => (typeof v === "number" ? v : 0);

function closeTile(s: CloseStatus): Figures["close"] {
  const explain = s.unexplained > 0;
  const last = s.recent[0];
  if (!last) return { label: "Daily close", value: "Not yet", explain };
  // A business date is a UTC calendar day: read at its noon, it shows the same day everywhere.
  const day = new Date(`${String(last.business_date)}T12:00:00Z`);
  const label = `Last close: ${day.toLocaleDateString("en-GB", { day: "numeric", month: "short", timeZone: "UTC" })}`;
  const verdict = last.verdict;
  const value =
    verdict.kind === "short"
      ? `Short ${formatMoney(verdict.amount)}`
      : verdict.kind === "over"
        ? `Over ${formatMoney(verdict.amount)}`
        : "Balanced";
  return { label, value, explain };
}

function Tile({ label, value, chip, note, onClick }: { label: string; value: string; chip?: [string, "mint" | "amber" | "coral" | "plain"] | null; note?: string; onClick: () => void }) {
  return (
    <button type="button" class="tile" onClick={onClick}>
      <span class="tile-label">{label}</span>
      <span class="tile-value">{value}</span>
      <span class="tile-foot">
        {chip && <Chip tone={chip[1]}>{chip[0]}</Chip>}
        {note && <span class="muted small">{note}</span>}
      </span>
    </button>
  );
}

export function Home({ go }: ScreenProps) {
  const { session, status } = useSession();
  const [f, setF] = useState<Figures>({});
  const put = (patch: Figures) => setF((old) => ({ ...old, ...patch }));

  useEffect(() => {
    if (session.role === "owner" && !inPhoneBrowser()) {
      api.orrindeStatus().then((s) => {
        const first = s.notices.find((n) => !n.dismissed);
        put({ notice: first ? { text: first.text } : null });
      }, () => {});
    }
    api.suppliers().then((list) => put({ owedSuppliers: list.reduce((sum, s) => sum + Math.max(0, num(s.owed)), 0) }), () => {});
    api.stockOverview().then((s) => put({ stock: { low: Array.isArray(s.low) ? s.low.length : 0, toCount: Array.isArray(s.to_count) ? s.to_count.length : 0 } }), () => {});
    api.todaySummary().then((s) => {
      const t = s.totals;
      put({ today: { total: t.total, sales: t.sales, cash: t.cash, mobile: t.mobile_money, voided: t.voided, profit: s.profit } });
    }, () => {});
    api.creditOutstanding().then((c) => put({ credit: num(c) }), () => {});
    api.closeStatus().then((s) => put({ close: closeTile(s) }), () => {});
    if (status.pharmacy_mode) {
      api.expiryReport().then((r) => put({ expiry: { expiring: num(r.expiring_count), expired: num(r.expired_count) } }), () => {});
    }
  }, [session.role, status.pharmacy_mode]);

  const now = new Date();
  const money = (v: number | undefined) => (v === undefined ? DOTS : formatMoney(v));
  const t = f.today;
  return (
    <div class="screen home">
      <header class="home-head">
        <div>
          <p class="muted">{homeDateText(now)}</p>
          <h1>{`${greeting(now)}, ${session.name}`}</h1>
        </div>
        <div class="row">
          <Button onClick={() => go("reports")}>Reports</Button>
          <Button onClick={() => go("close")}>Close day</Button>
        </div>
      </header>
      {f.notice && (
        <div class="card notice-card">
          <strong>From Orrinde Paxwell:</strong> <span class="notice-text">{f.notice.text}</span>
          <Button variant="secondary" onClick={() => go("settings")}>
            Settings → Orrinde connection
          </Button>
        </div>
      )}
      <button type="button" class="hero" onClick={() => go("sales")}>
        <span class="muted">Today's sales</span>
        <span class="hero-figure">{money(t?.total)}</span>
        <span class="muted">
          {t ? (
            <>
              {`${countOf(t.sales, "sale", "sales")} · cash `}
              <Money value={t.cash} />
              {" · mobile money "}
              <Money value={t.mobile} />
              {t.voided > 0 ? ` · ${t.voided} voided` : ""}
            </>
          ) : (
            DOTS
          )}
        </span>
      </button>
      <div class="tiles">
        <Tile label="Today's profit" value={t ? (t.profit === null ? DOTS : formatMoney(t.profit)) : DOTS} onClick={() => go("sales")} />
        <Tile label="Credit owed to you" value={money(f.credit)} chip={f.credit && f.credit > 0 ? ["CREDIT", "amber"] : null} onClick={() => go("customers")} />
        <Tile label={f.close?.label ?? "Daily close"} value={f.close?.value ?? DOTS} chip={f.close?.explain ? ["EXPLAIN", "coral"] : null} onClick={() => go("close")} />
        <Tile label="You owe suppliers" value={money(f.owedSuppliers)} onClick={() => go("suppliers")} />
        <Tile label="Low stock" value={f.stock ? String(f.stock.low) : DOTS} chip={["LOW", "amber"]} note="items" onClick={() => go("stock")} />
        {f.stock && f.stock.toCount > 0 && <Tile label="To count" value={String(f.stock.toCount)} chip={["COUNT", "plain"]} note="items" onClick={() => go("stock")} />}
        {status.pharmacy_mode && (
          <Tile label="Expiring soon" value={f.expiry ? String(f.expiry.expiring) : DOTS} chip={["EXPIRING", "amber"]} note="batches" onClick={() => go("stock")} />
        )}
        {status.pharmacy_mode && f.expiry && f.expiry.expired > 0 && (
          <Tile label="Expired, not written off" value={String(f.expiry.expired)} chip={["EXPIRED", "coral"]} note="batches" onClick={() => go("stock")} />
        )}
      </div>
    </div>
  );
}
