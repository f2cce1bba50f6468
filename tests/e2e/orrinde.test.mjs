// The link to Orrinde through the real program in a browser, against a fake of the maker's
// service on loopback: the card's badges as the connection goes, Reconnect, and the maker's
// messages on Home and in the card, shown as text whatever they hold.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { closeBrowser, nav, setUpShop, withTill } from "./harness.mjs";

// Registers anyone; answers check-ins as `mode` says, handing out the queued instructions once.
function fakeService() {
  const service = { mode: "ok", instructions: [], checkins: 0, server: null, url: "" };
  service.server = createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      const reply = (status, value) => {
        res.writeHead(status, { "content-type": "application/json" });
        res.end(JSON.stringify(value));
      };
      if (service.mode === "down") return reply(503, { error: "down for maintenance" });
      if (req.url === "/v1/register") return reply(201, {});
      if (req.url !== "/v1/checkin") return reply(404, {});
      service.checkins += 1;
      if (service.mode === "refuse") return reply(401, { error: "this installation was removed" });
      const instructions = service.instructions;
      service.instructions = [];
      return reply(200, { instructions });
    });
  });
  return service;
}

async function agentState(till) {
  return (await till.call("orrinde_status")).agent?.state;
}

// The program's own state, asked until it says so: no clock in the test.
async function until(what, check) {
  for (;;) {
    if (await check()) return;
    await new Promise((r) => setImmediate(r));
    if (what.deadline && Date.now() > what.deadline) assert.fail(`never ${what.name}`);
  }
}
const within = (name) => ({ name, deadline: Date.now() + 60_000 });

// Moving the address wakes the agent, which checks in there at once.
async function linked(till, service) {
  await setUpShop(till);
  await till.call("orrinde_set_url", { url: service.url });
}

async function openCard(page) {
  await page.getByRole("heading", { name: /, Isata$/ }).waitFor();
  await nav(page, "Settings").click();
  return page.locator("section.orrinde-card");
}

describe("the link to Orrinde in a browser", { timeout: 300_000 }, () => {
  const service = fakeService();
  before(
    () =>
      new Promise((resolve) =>
        service.server.listen(0, "127.0.0.1", () => {
          service.url = `http://127.0.0.1:${service.server.address().port}`;
          resolve();
        }),
      ),
  );
  after(async () => {
    await closeBrowser();
    await new Promise((r) => service.server.close(r));
  });

  it("shows connected, disconnected with Reconnect, and no internet", async () => {
    service.mode = "ok";
    await withTill(
      (till) => linked(till, service),
      async ({ till, page }) => {
        await until(within("connected"), async () => (await agentState(till)) === "connected");
        const card = await openCard(page);
        await card.getByText("CONNECTED", { exact: true }).waitFor();
        await card.getByText("Last check-in").waitFor();
        assert.equal(await card.getByRole("button", { name: "Reconnect" }).count(), 0);

        // The service refuses this installation: the badge asks for Reconnect.
        service.mode = "refuse";
        await till.call("orrinde_reconnect");
        await until(within("disconnected"), async () => (await agentState(till)) === "disconnected");
        await nav(page, "Home").click();
        await nav(page, "Settings").click();
        await card.getByText("NEEDS RECONNECT", { exact: true }).waitFor();

        // The service is down: Reconnect from the card, and the badge says no internet.
        service.mode = "down";
        await card.getByRole("button", { name: "Reconnect" }).click();
        await card.getByText("Reconnecting").waitFor();
        await until(within("offline"), async () => (await agentState(till)) === "offline");
        await nav(page, "Home").click();
        await nav(page, "Settings").click();
        await card.getByText("NO INTERNET", { exact: true }).waitFor();
      },
    );
  });

  it("says in the shop's words that Orrinde could not be reached, and keeps the network's words in the log", async () => {
    // Nothing listens at this address: each check-in finds no way there.
    await withTill(
      (till) => linked(till, { url: "http://127.0.0.1:9" }),
      async ({ till, page }) => {
        await until(within("offline"), async () => (await agentState(till)) === "offline");
        const card = await openCard(page);
        await card.getByText("NO INTERNET", { exact: true }).waitFor();
        const problem = card.locator("dt", { hasText: "Last problem" }).locator("xpath=following-sibling::dd[1]");
        await problem
          .getByText("Couldn't reach Orrinde Paxwell over the internet: check this computer's connection. Vantolo tries again by itself.", { exact: true })
          .waitFor();
        assert.doesNotMatch(await card.innerText(), /post office|Couldn't connect to server/);
        await until(within("logged"), async () => /Orrinde: a check-in failed: can't reach the post office: .*127\.0\.0\.1 port 9/.test(readFileSync(till.log, "utf8")));
      },
    );
  });

  it("shows a message on Home and in the card as text, and Got it dismisses it", async () => {
    service.mode = "ok";
    service.instructions = [{ id: "n1", kind: "notice.show", data: { text: "Hello" } }];
    await withTill(
      (till) => linked(till, service),
      async ({ till, page }) => {
        const dialogs = [];
        page.on("dialog", (d) => {
          dialogs.push(d.message());
          void d.dismiss();
        });
        await until(within("noticed"), async () => (await till.call("orrinde_status")).notices.length === 1);
        await page.reload();
        const home = page.locator(".notice-card");
        await home.waitFor();
        assert.equal((await home.innerText()).replace(/\s+/g, " ").split(" Settings")[0], "From Orrinde Paxwell: Hello");

        // Dismissed in the card, it leaves Home.
        await home.getByRole("button", { name: "Settings → Orrinde connection" }).click();
        const card = page.locator("section.orrinde-card");
        await card.getByText("Messages from Orrinde Paxwell").waitFor();
        await card.getByRole("button", { name: "Got it" }).click();
        await until(within("dismissed"), async () => (await till.call("orrinde_status")).notices[0].dismissed);
        await card.getByRole("button", { name: "Got it" }).waitFor({ state: "detached" });

        // A message that looks like markup is shown as those very characters; nothing runs.
        const markup = "<img src=x onerror=alert(1)>";
        service.instructions = [{ id: "n2", kind: "notice.show", data: { text: markup } }];
        await till.call("orrinde_reconnect");
        await until(within("second notice"), async () => (await till.call("orrinde_status")).notices.length === 2);
        await nav(page, "Home").click();
        await page.locator(".notice-card").getByText(markup, { exact: true }).waitFor();
        await nav(page, "Settings").click();
        await card.getByText(markup, { exact: true }).waitFor();
        assert.equal(await page.locator("img[src='x']").count(), 0);
        assert.deepEqual(dialogs, []);
      },
    );
  });
});
