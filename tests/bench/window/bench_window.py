"""Benchmarks of the Linux window program under Xvfb (by hand; root, for a private network namespace):
  - start to first paint of the sign-in screen, median of NUO_BENCH_STARTS (10) starts;
  - memory of the program and each of its web processes 5 s after first paint: PSS (a page shared
    between them counted once) and RSS;
  - CPU of the whole process tree over NUO_BENCH_IDLE_SECONDS (60) idle on the signed-in home
    screen, then with the window hidden to the tray, without and with the status polls of a
    connected home screen;
  - resident memory growth under those polls over NUO_BENCH_POLL_MINUTES (10) minutes.
    python3 -u tests/bench/window/bench_window.py
Software rendering is what a machine without a GPU gets; WEBKIT_DISABLE_COMPOSITING_MODE=1 in the
environment shows the other path WebKit may take there."""
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "e2e", "window"))
from harness import (AccountService, Display, Window, cpu_ticks, enter_namespace, fresh_dir,  # noqa: E402
                     memory_by_process, page, remove_dir, rss_kib, wait_for)

# Asked of the page only once the sign-in screen is there: a call that waits in a document the
# web view then replaces (the one before the page's own) is answered only when WebKit gives up on
# it, more than a second later.
SHOWN = page("return !!tid('signin');")
NEXT_FRAME = page("await new Promise((r) => requestAnimationFrame(() => r())); return true;")


def first_paint(display, work):
    w = Window(display, work)
    start = w.started
    w.connect()
    w.until(SHOWN, 30, "sign-in screen", step=0.01)
    w.js(NEXT_FRAME)
    took = time.monotonic() - start
    w.close()
    return took, w


def main():
    if not enter_namespace():
        sys.exit("needs root for a private network namespace")
    minutes = float(os.environ.get("NUO_BENCH_POLL_MINUTES", "10"))
    work = fresh_dir("nuo-bench-")
    display = Display()
    service = AccountService(work)
    try:
        starts = int(os.environ.get("NUO_BENCH_STARTS", "10"))
        idle = float(os.environ.get("NUO_BENCH_IDLE_SECONDS", "60"))
        times = [first_paint(display, work)[0] for _ in range(starts)]
        print(f"start to first paint: median {statistics.median(times) * 1000:.0f} ms "
              f"(min {min(times) * 1000:.0f}, max {max(times) * 1000:.0f}, {starts} starts)")

        w = Window(display, work)
        w.connect()
        w.until(SHOWN, 30)
        w.js(NEXT_FRAME)
        time.sleep(5)
        memory = memory_by_process(w.proc.pid)
        for name, pss, rss in memory:
            print(f"  {name}: PSS {pss / 1024:.1f} MiB, RSS {rss / 1024:.1f} MiB")
        print(f"memory 5 s after first paint: PSS {sum(m[1] for m in memory) / 1024:.1f} MiB, "
              f"RSS {sum(m[2] for m in memory) / 1024:.1f} MiB ({len(memory)} processes)")
        w.js(page("setValue(tid('email'), 'demo@nuo.local'); setValue(tid('password'), 'nuo-demo-pass'); tid('signin').click();"))
        w.until(page("return !!document.querySelector('.navbar');"), 30)
        time.sleep(5)

        def cpu_percent():
            hz = os.sysconf("SC_CLK_TCK")
            t0, c0 = time.monotonic(), cpu_ticks(w.proc.pid)
            time.sleep(idle)
            t1, c1 = time.monotonic(), cpu_ticks(w.proc.pid)
            return 100 * (c1 - c0) / hz / (t1 - t0)
        print(f"CPU idle on the home screen (signed in, not connected): {cpu_percent():.2f} % of one core over {idle:g} s")

        w.request({"close": ""})
        wait_for(lambda: not w.state()["visible"], what="hidden to the tray")
        time.sleep(2)
        print(f"CPU with the window hidden to the tray, not connected: {cpu_percent():.2f} % of one core over {idle:g} s")
        # Connected and hidden, the home screen asks for the status once a minute; the connected
        # state's animations stand still while hidden. No tunnel runs here: the same polls stand
        # in for it (the first at once, so that every minute measured holds one).
        w.js(page("call('GetVPNStatus'); window.__hiddenPoller = setInterval(() => call('GetVPNStatus'), 60000); return true;"))
        print(f"CPU with the window hidden to the tray, polling as when connected: {cpu_percent():.2f} % of one core over {idle:g} s")
        w.js("clearInterval(window.__hiddenPoller); return true;")

        w.js(page("window.__polls = 0; window.__poller = setInterval(() => call('GetVPNStatus').then(() => window.__polls++), 1000);"))

        base = rss_kib(w.proc.pid)
        samples = [base]
        end = time.monotonic() + minutes * 60
        while time.monotonic() < end:
            time.sleep(min(60, max(1, end - time.monotonic())))
            samples.append(rss_kib(w.proc.pid))
        polls = w.js("return window.__polls;")
        print(f"RSS under 1 s polls: {base / 1024:.1f} MiB at start, {samples[-1] / 1024:.1f} MiB after {minutes:g} min "
              f"({polls} polls; change {(samples[-1] - base) / 1024:+.1f} MiB, max {max(samples) / 1024:.1f} MiB)")
        w.close()
    finally:
        service.close()
        display.close()
        remove_dir(work)


if __name__ == "__main__":
    main()
