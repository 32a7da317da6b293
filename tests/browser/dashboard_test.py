#!/usr/bin/env python3
"""The dashboard page in a real browser, against a running proxy.

A fake upstream answers one streamed chat request; the proxy serves it once from the upstream
and once from its cache. Headless chromium, driven over chromedriver's WebDriver HTTP API,
then has to show those two requests, and keep showing them once the proxy is gone.

Exit status: 0 passed, 1 failed, 77 skipped (no chromium or chromedriver).
Standard library only.
"""

import argparse
import datetime
import http.client
import json
import os
import re
import shutil
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # keep the source folder free of __pycache__

from support import OPENER, FakeUpstream, Failure, Proxy, log, wait_for  # noqa: E402
from webdriver import CHROMEDRIVER, CHROMIUM, ChromeDriver, end_strays  # noqa: E402

SKIP = 77
# A zone far from UTC, so a page that showed UTC as local time would be caught.
BROWSER_TZ = "Asia/Kolkata"
POLL_MS = 2000
ROLL_MS = 1000

CHAT_REQUEST = json.dumps({
    "model": "browser-test-model",
    "stream": True,
    "messages": [{"role": "user", "content": "Say hello to the dashboard."}],
}).encode()


def sse_answer():
    def chunk(delta, finish=None):
        return {"id": "chatcmpl-browser", "object": "chat.completion.chunk", "model": "browser-test-model",
                "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}
    events = [chunk({"role": "assistant", "content": "Hello"}), chunk({"content": ", dashboard"}),
              chunk({}, "stop")]
    return ("".join("data: " + json.dumps(e) + "\n\n" for e in events) + "data: [DONE]\n\n").encode()


def post_chat(addr):
    host, port = addr.rsplit(":", 1)
    conn = http.client.HTTPConnection(host, int(port), timeout=30)
    try:
        conn.request("POST", "/v1/chat/completions", body=CHAT_REQUEST,
                     headers={"content-type": "application/json"})
        res = conn.getresponse()
        body = res.read()
        return res.status, {k.lower(): v for k, v in res.getheaders()}, body
    finally:
        conn.close()


def get_snapshot(metrics_addr):
    with OPENER.open(f"http://{metrics_addr}/api/dashboard", timeout=10) as res:
        return json.loads(res.read())


def check_stream(label, status, headers, body):
    if status != 200:
        raise Failure(f"{label}: status {status}, body {body[:200]!r}")
    if not headers.get("content-type", "").startswith("text/event-stream"):
        raise Failure(f"{label}: content-type {headers.get('content-type')!r}")
    if not body.endswith(b"data: [DONE]\n\n") or b"Hello" not in body:
        raise Failure(f"{label}: unexpected body {body[:300]!r}")


def miss_then_hit(proxy_addr, metrics_addr):
    """One miss and one hit; returns (hits, misses) as the proxy has recorded them."""
    status, headers, body = post_chat(proxy_addr)
    check_stream("first request", status, headers, body)
    if "x-quorvanel-cache" in headers:
        raise Failure(f"first request was not a miss: x-quorvanel-cache {headers['x-quorvanel-cache']!r}")
    # The store is written off the request path; its entry gauge moves once the row is in.
    wait_for("the cache entry of the first stream",
             lambda: get_snapshot(metrics_addr)["cache_entries"] >= 1.0, 15)
    misses = 1
    deadline = time.monotonic() + 10
    while True:
        status, headers, body = post_chat(proxy_addr)
        check_stream("repeated request", status, headers, body)
        if headers.get("x-quorvanel-cache") == "HIT":
            break
        misses += 1
        if time.monotonic() >= deadline:
            raise Failure(f"repeated request never became a cache hit ({misses} misses)")
        time.sleep(0.2)
    if misses > 1:
        log(f"note: the hit took {misses - 1} extra miss(es); expectations follow the real counts")
    return 1, misses


# ---------------------------------------------------------------------------------------------
# What the page shows

CARD_IDS = ["value-savings", "value-hit-rate", "detail-hit-rate", "value-tokens", "value-bandwidth",
            "value-scopes", "value-redactions", "value-requests"]

# Notes when the card texts last changed, so a reading can be taken once the numbers have settled.
INSTALL_WATCH = """
if (window.__cardWatch) return true;
var ids = arguments[0];
function texts() {
  return ids.map(function (id) { var e = document.getElementById(id); return e ? e.textContent : ""; }).join("\\u0001");
}
var watch = { last: texts(), changedAt: performance.now() };
new MutationObserver(function () {
  var t = texts();
  if (t !== watch.last) { watch.last = t; watch.changedAt = performance.now(); }
}).observe(document.body, { subtree: true, childList: true, characterData: true });
window.__cardWatch = watch;
return true;
"""

READ_PAGE = """
var ids = arguments[0], instants = arguments[1];
function text(id) { var e = document.getElementById(id); return e ? e.textContent : null; }
function shown(e) { return !!e && e.getClientRects().length > 0 && getComputedStyle(e).visibility !== "hidden"; }
var cards = {};
ids.forEach(function (id) { cards[id] = text(id); });
var rows = [];
for (var i = 0; document.getElementById("recent-row-" + i); i++) {
  var row = document.getElementById("recent-row-" + i);
  var pill = document.getElementById("recent-pill-" + i);
  rows.push({
    time: row.querySelector("td.time") ? row.querySelector("td.time").textContent : null,
    provider: row.querySelector("td.provider") ? row.querySelector("td.provider").textContent : null,
    route: row.querySelector("td.route") ? row.querySelector("td.route").textContent : null,
    pill: pill ? pill.textContent : null,
    pillColor: pill ? getComputedStyle(pill).color : null
  });
}
var box = document.getElementById("error-box");
return {
  cards: cards,
  rows: rows,
  awaiting: !!document.getElementById("recent-awaiting"),
  live: text("live-status"),
  errorShown: shown(box),
  errorText: box ? box.textContent : null,
  quietMs: window.__cardWatch ? performance.now() - window.__cardWatch.changedAt : 0,
  offsets: instants.map(function (ms) { return new Date(ms).getTimezoneOffset(); })
};
"""

# The colours the page's look asks for, as this browser computes them.
COLOURS = """
return arguments[0].map(function (c) {
  var probe = document.createElement("span");
  probe.style.color = c;
  document.body.appendChild(probe);
  var rgb = getComputedStyle(probe).color;
  probe.remove();
  return rgb;
});
"""

AT_PATTERN = re.compile(r"^UTC days since epoch: (\d+) (\d{2}):(\d{2}):(\d{2})\.(\d{3})Z$")


def at_to_epoch_ms(at):
    m = AT_PATTERN.match(at)
    if not m:
        raise Failure(f"snapshot row time {at!r} is not a time text")
    days, hh, mm, ss, ms = (int(g) for g in m.groups())
    return (((days * 24 + hh) * 60 + mm) * 60 + ss) * 1000 + ms


def local_clock(epoch_ms, offset_minutes):
    """HH:MM:SS.mmm of an instant, given the browser's getTimezoneOffset() for it."""
    t = datetime.datetime(1970, 1, 1) + datetime.timedelta(milliseconds=epoch_ms - offset_minutes * 60000)
    return f"{t.hour:02}:{t.minute:02}:{t.second:02}.{t.microsecond // 1000:03}"


class Expected:
    def __init__(self, hits, misses, snapshot):
        total = hits + misses
        self.hit_rate = f"{hits / total * 100:.1f}%"
        self.detail = f"({hits}H / {misses}M)"
        self.requests = str(total)
        self.pills = ["HIT"] + ["MISS"] * misses
        self.rows = snapshot["recent_requests"]
        self.instants = [at_to_epoch_ms(r["at"]) for r in self.rows]


def settled_page_problems(state, want, colours):
    """Everything wrong with a settled reading of the page, as a list of texts."""
    problems = []
    cards = state["cards"]
    if cards["value-hit-rate"] != want.hit_rate:
        problems.append(f"hit rate shows {cards['value-hit-rate']!r}, want {want.hit_rate!r}")
    if cards["detail-hit-rate"] != want.detail:
        problems.append(f"hit detail shows {cards['detail-hit-rate']!r}, want {want.detail!r}")
    if cards["value-requests"] != want.requests:
        problems.append(f"requests card shows {cards['value-requests']!r}, want {want.requests!r}")
    if state["awaiting"]:
        problems.append("the table still shows the awaiting row")
    pills = [r["pill"] for r in state["rows"]]
    if pills != want.pills:
        problems.append(f"recent rows have pills {pills}, want {want.pills} (newest first)")
    colour_of = {"HIT": colours[0], "MISS": colours[1]}
    for i, row in enumerate(state["rows"]):
        if row["pill"] in colour_of and row["pillColor"] != colour_of[row["pill"]]:
            problems.append(f"row {i}: {row['pill']} pill is {row['pillColor']}, want {colour_of[row['pill']]}")
        if (row["provider"], row["route"]) != ("openai", "/v1/chat/completions"):
            problems.append(f"row {i}: provider/route {row['provider']!r} {row['route']!r}")
        if not re.fullmatch(r"\d{2}:\d{2}:\d{2}\.\d{3}", row["time"] or ""):
            problems.append(f"row {i}: time {row['time']!r} is not HH:MM:SS.mmm")
        elif i < len(want.instants):
            local = local_clock(want.instants[i], state["offsets"][i])
            if row["time"] != local:
                problems.append(f"row {i}: time {row['time']!r}, want local {local!r} "
                                f"(at {want.rows[i]['at']!r}, offset {state['offsets'][i]} min)")
    if not (state["live"] or "").startswith("Live \u2022 "):
        problems.append(f"status text is {state['live']!r}")
    return problems


def read_page(driver, want):
    return driver.execute(READ_PAGE, CARD_IDS, want.instants)


def wait_settled(driver, want, colours, timeout):
    """Waits until the page shows the expected data and its numbers have stopped rolling."""
    last = {}

    def probe():
        state = read_page(driver, want)
        last["state"] = state
        problems = settled_page_problems(state, want, colours)
        last["problems"] = problems
        return state if not problems and state["quietMs"] > ROLL_MS + 100 else None

    try:
        return wait_for("the dashboard to show both requests", probe, timeout, 0.2)
    except Failure as e:
        raise Failure(f"{e}: {last.get('problems') or 'numbers still rolling'}; page: {last.get('state')}") from None


# ---------------------------------------------------------------------------------------------


def run(args, workdir):
    upstream = FakeUpstream(sse_answer())
    proxy = None
    driver = None
    profile = os.path.join(workdir, "chromium-profile")
    try:
        proxy = Proxy(args.binary, workdir, upstream.url)
        proxy_addr, metrics_addr = proxy.wait_listening(30)
        log(f"proxy on {proxy_addr}, telemetry on {metrics_addr}, upstream {upstream.url}")

        hits, misses = miss_then_hit(proxy_addr, metrics_addr)
        if upstream.calls() != ["/v1/chat/completions"] * misses:
            raise Failure(f"upstream saw {upstream.calls()}, want {misses} chat call(s)")
        # The page's first poll should already see both requests.
        def both_recorded():
            snapshot = get_snapshot(metrics_addr)
            return snapshot if len(snapshot["recent_requests"]) == hits + misses else None
        snapshot = wait_for("both requests in /api/dashboard", both_recorded, 10)
        want = Expected(hits, misses, snapshot)
        log(f"proxy recorded {hits} hit(s) and {misses} miss(es)")

        for attempt in range(3):
            driver = ChromeDriver(workdir, BROWSER_TZ)
            try:
                driver.wait_ready(20)
                break
            except Failure as e:
                if attempt == 2:
                    raise
                log(f"chromedriver did not start ({e}); another port")  # the free port was taken meanwhile
                driver.close()
        driver.start_session(profile)
        log("browser session started")
        driver.navigate(f"http://{metrics_addr}/dashboard")
        driver.execute(INSTALL_WATCH, CARD_IDS)
        colours = driver.execute(COLOURS, ["hsl(141, 71%, 62%)", "hsl(27, 85%, 66%)"])

        settled = wait_settled(driver, want, colours, 20)
        if settled["errorShown"]:
            raise Failure(f"error box shown while the proxy runs: {settled['errorText']!r}")
        log(f"page settled: {settled['cards']} rows {[(r['time'], r['pill']) for r in settled['rows']]} "
            f"tz offset {settled['offsets']} min; {settled['live']!r}")
        shot = os.path.join(args.out, "dashboard.png")
        driver.screenshot(shot)
        log(f"screenshot {shot}")

        status = proxy.interrupt(20)
        if status != 0:
            raise Failure(f"proxy exited with status {status} after SIGINT")
        log("proxy stopped")

        def lost():
            state = read_page(driver, want)
            return state if state["errorShown"] else None
        state = wait_for("the error box after the proxy stopped", lost, 2 * POLL_MS / 1000 + 10, 0.2)
        text = state["errorText"] or ""
        if not text.startswith("Connection lost. Retrying... (") or not text.endswith(")"):
            raise Failure(f"error box reads {text!r}")
        if state["cards"] != settled["cards"]:
            raise Failure(f"cards changed after the proxy stopped: {settled['cards']} -> {state['cards']}")
        problems = settled_page_problems(state, want, colours)
        if problems:
            raise Failure(f"page lost its data after the proxy stopped: {problems}")
        log(f"error box: {text!r}; cards and rows kept")
    except Exception:
        if proxy:
            print(proxy.dump(), file=sys.stderr)
        if driver and os.path.exists(driver.log_path):
            with open(driver.log_path, errors="replace") as f:
                tail = f.read().splitlines()[-15:]
            print("\n".join("  chromedriver| " + line for line in tail), file=sys.stderr)
        raise
    finally:
        if driver:
            driver.close()
        end_strays(profile)
        if proxy:
            proxy.kill()
        upstream.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True, help="the palvo-proxy executable")
    parser.add_argument("--out", required=True, help="folder for dashboard.png")
    args = parser.parse_args()

    for tool in (CHROMIUM, CHROMEDRIVER):
        if not os.access(tool, os.X_OK):
            print(f"SKIP: {tool} is not installed (Debian packages chromium and chromium-driver)")
            return SKIP
    if not os.access(args.binary, os.X_OK):
        print(f"FAIL: {args.binary} is not an executable")
        return 1
    os.makedirs(args.out, exist_ok=True)

    started = time.monotonic()
    workdir = tempfile.mkdtemp(prefix="palvo-browser-")
    try:
        run(args, workdir)
    except (Failure, OSError, KeyError, ValueError) as e:
        print(f"FAIL: {type(e).__name__}: {e}", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    log(f"PASS in {time.monotonic() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
