"""Benchmarks of the Linux window program under Xvfb (by hand; root, for a private network namespace):
  - start to first paint of the sign-in screen, median of 10 starts;
  - resident memory (program and its web processes) after start and after polling GetVPNStatus
    once a second for NUO_BENCH_POLL_MINUTES (default 10) minutes;
  - CPU of the whole process tree over 60 s idle on the signed-in home screen.
    python3 -u tests/bench/window/bench_window.py"""
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "e2e", "window"))
from harness import (AccountService, Display, Window, cpu_ticks, enter_namespace, fresh_dir, page, remove_dir,  # noqa: E402
                     rss_kib)

PAINTED = page("await new Promise((r) => requestAnimationFrame(() => r())); return !!tid('signin');")


def first_paint(display, work):
    w = Window(display, work)
    start = w.started
    w.connect()
    w.until(PAINTED, 30, "sign-in screen", step=0.01)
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
        times = [first_paint(display, work)[0] for _ in range(10)]
        print(f"start to first paint: median {statistics.median(times) * 1000:.0f} ms "
              f"(min {min(times) * 1000:.0f}, max {max(times) * 1000:.0f}, 10 starts)")

        w = Window(display, work)
        w.connect()
        w.until(PAINTED, 30)
        time.sleep(2)
        print(f"RSS after start: {rss_kib(w.proc.pid) / 1024:.1f} MiB")
        w.js(page("setValue(tid('email'), 'demo@nuo.local'); setValue(tid('password'), 'nuo-demo-pass'); tid('signin').click();"))
        w.until(page("return !!document.querySelector('.navbar');"), 30)
        time.sleep(5)
        hz = os.sysconf("SC_CLK_TCK")
        t0, c0 = time.monotonic(), cpu_ticks(w.proc.pid)
        time.sleep(60)
        t1, c1 = time.monotonic(), cpu_ticks(w.proc.pid)
        print(f"CPU idle on the home screen (signed in, not connected): {100 * (c1 - c0) / hz / (t1 - t0):.2f} % of one core over 60 s")

        w.js(page("window.__polls = 0; window.__poller = setInterval(() => call('GetVPNStatus').then(() => window.__polls++), 1000);"))
        base = rss_kib(w.proc.pid)
        samples = []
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
