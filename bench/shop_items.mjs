// A big shop's items for the page benches: made-up names, categories, barcodes and prices, put in
// through the import as the owner's page sends it.
import assert from "node:assert/strict";

const WORDS = ["Rice", "Sugar", "Soap", "Milk", "Biscuit", "Oil", "Flour", "Salt", "Tea", "Coffee", "Juice", "Sardine", "Tomato", "Pepper", "Bread", "Candle", "Matches", "Bleach", "Tissue", "Nappy"];
const BRANDS = ["Kamara", "Sesay", "Bangura", "Conteh", "Koroma", "Turay", "Kargbo", "Jalloh", "Mansaray", "Fofanah"];

// Row `r`'s barcode.
export const code = (r) => String(6001234500000 + r);

// The import file of rows `from` to `to`; `names` may give a row a name of its own.
const rows = (from, to, names) => {
  const out = [];
  for (let r = from; r < to; r++) {
    const name = names?.[r] ?? `${BRANDS[r % BRANDS.length]} ${WORDS[(r * 7) % WORDS.length]} ${100 + (r % 900)}g no ${r}`;
    out.push(`${name},${WORDS[r % WORDS.length]},${code(r)},piece,${100 + (r % 500)},${200 + (r % 700)},5,${10 + (r % 40)}`);
  }
  return ["Name,Category,Barcode,Unit,Cost price,Selling price,Reorder level,Opening stock", ...out, ""].join("\n");
};

// `n` items into `till`, 10,000 rows a file (a file holds at most 20,000 rows with its head).
export async function stock(till, n, names) {
  const url = new URL(till.url);
  for (let from = 0; from < n; from += 10_000) {
    const res = await fetch(`${url.origin}/ipc/import_commit`, {
      method: "POST",
      headers: { "content-type": "application/octet-stream", "x-vantolo-launch": url.searchParams.get("t"), "x-file-name": "items.csv" },
      body: Buffer.from(rows(from, Math.min(n, from + 10_000), names)),
    });
    assert.equal(res.status, 200, await res.text());
  }
}
