// The reorder list: what to buy again with an amount per item the person may change, as text to
// share with a supplier and as a print of the list alone.
import { useEffect, useState } from "preact/hooks";
import { Button, ErrorText, Notice, Sheet, Stepper, useNotice } from "../../components/ui";
import { useAction } from "../../lib/action";
import { api } from "../../lib/api";
import { canShareText, shareOrCopy } from "../../lib/share";
import { costText } from "../../lib/money";
import { useSession } from "../../lib/session";
import { linePack, orderWords, shareText } from "./reorder";
import { longDate, quantityText } from "../../lib/stockText";
import type { ReorderLine } from "../../lib/stockTypes";

export function ReorderSheet({ onClose }: { onClose: () => void }) {
  const { status } = useSession();
  const [lines, setLines] = useState<ReorderLine[] | null>(null);
  const [amounts, setAmounts] = useState<number[]>([]);
  const [notice, showNotice] = useNotice();
  const load = useAction();
  useEffect(() => {
    void load.run(() => api.reorderList()).then((l) => {
      if (!l) return;
      const list = l;
      setLines(list);
      setAmounts(list.map((x) => x.suggested));
    });
  }, []);
  useEffect(() => () => document.body.classList.remove("printing-reorder"), []);
  const date = longDate(new Date());
  const text = lines ? shareText(status.shop_name, date, lines, amounts) : "";
  const anything = amounts.some((a) => a > 0);
  const canShare = canShareText();

  const share = async () => {
    const said = await shareOrCopy(text);
    if (said) showNotice(said);
  };
  const print = () => {
    document.body.classList.add("printing-reorder");
    const done = () => {
      document.body.classList.remove("printing-reorder");
      window.removeEventListener("afterprint", done);
    };
    window.addEventListener("afterprint", done);
    window.print();
  };

  return (
    <Sheet title="Reorder list" onClose={onClose}>
      <div class="stack reorder-print">
        <p class="muted no-print">
          Items at or below their reorder level, and items that sell but have run out. The amounts cover about two weeks of sales; change any of them.
        </p>
        <p class="print-only">
          {text.split("\n")[0]} · {date}
        </p>
        <ErrorText text={load.error} />
        {lines && lines.length === 0 && <p>Nothing to order: every item is above its reorder level.</p>}
        <ul class="list" aria-label="Items to order">
          {(lines ?? []).map((l, i) => {
            const pack = linePack(l);
            return (
              <li key={l.item_id} class="list-row">
                <div>
                  <strong>{l.name}</strong>
                  <span class="muted">
                    {" "}
                    · {quantityText(l.on_hand, l.base_unit)} left · sold {l.sold_30_days} in 30 days
                    {l.cost_price != null ? ` · ${costText(l.cost_price)} each` : ""}
                  </span>
                </div>
                <div class="no-print">
                  <Stepper
                    label={`How many for ${l.name}`}
                    value={Math.floor(amounts[i] / pack)}
                    min={0}
                    max={100000}
                    unit={pack > 1 ? l.pack_unit! : l.base_unit}
                    onChange={(v) => setAmounts((a) => a.map((x, j) => (j === i ? v * pack : x)))}
                  />
                </div>
                <span class="print-only">{orderWords(l, amounts[i])}</span>
              </li>
            );
          })}
        </ul>
        {anything && (
          <div class="row no-print">
            <Button variant="primary" onClick={() => void share()}>
              {canShare ? "Share (WhatsApp)" : "Copy for WhatsApp"}
            </Button>
            <Button onClick={print}>Print</Button>
          </div>
        )}
        {notice && <Notice text={notice} />}
      </div>
    </Sheet>
  );
}
