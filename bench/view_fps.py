"""Frames per second that `murmurex view` delivers to a headless chromium, at several flock sizes.

Not a test: run on demand, on an otherwise idle machine.

    .venv/bin/python bench/view_fps.py                      # N = 2 000, 20 000, 200 000
    .venv/bin/python bench/view_fps.py --birds 20000 --seconds 20 --steps-per-frame 1

For each N the view serves a fresh flock (seed 0, default parameters), the page draws every frame
it receives, and the script counts the frames the page has drawn over the measuring window (after
a warm-up), read from the page itself. It also prints the engine's steps per second, the page's
own time to draw a frame (a moving average), and the time per step of a bare ``update()`` loop at
that N, which bounds the frame rate at one step per frame. With one frame in flight, the frame rate
is also bounded by one round trip (server, browser, acknowledgement) per frame, so a loaded
machine shows lower rates than its engine and drawing times suggest: note the load average.
"""

from __future__ import annotations

import argparse
import shutil
import sys
import time

import murmurex
from murmurex_lab import make_parameters
from murmurex_lab.view.flock import LiveFlock
from murmurex_lab.view.server import ViewServer


def bare_step_seconds(birds: int, steps: int = 3) -> float:
    sim = murmurex.Simulation2d(make_parameters({"kN_BIRDS": birds}), murmurex.MT19937(0))
    sim.update()
    started = time.perf_counter()
    for _ in range(steps):
        sim.update()
    return (time.perf_counter() - started) / steps


def open_chromium() -> object:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1280,860", "--force-device-scale-factor=1"):
        options.add_argument(argument)
    return webdriver.Chrome(service=Service(executable_path=shutil.which("chromedriver")), options=options)


def measure(birds: int, seconds: float, warm_up: float, steps_per_frame: int, threads: int) -> dict[str, float]:
    flock = LiveFlock(make_parameters({"kN_BIRDS": birds}), seed=0, threads=threads)
    server = ViewServer(flock)
    server.start()
    driver = open_chromium()
    try:
        if steps_per_frame != 1:
            flock.submit("speed", steps_per_frame).result(timeout=30)
        driver.get(server.url)
        drawn = "return window.murmurexView ? window.murmurexView.framesDrawn() : 0;"
        deadline = time.monotonic() + 120
        while driver.execute_script(drawn) < 2:
            if time.monotonic() > deadline:
                raise RuntimeError("no frame reached the page within two minutes")
            time.sleep(0.1)
        time.sleep(warm_up)
        frames0, step0, t0 = driver.execute_script(drawn), flock.latest().stats["step"], time.perf_counter()
        time.sleep(seconds)
        frames1, step1, t1 = driver.execute_script(drawn), flock.latest().stats["step"], time.perf_counter()
        draw_ms = driver.execute_script("return window.murmurexView.drawMilliseconds();")
    finally:
        driver.quit()
        server.stop()
    elapsed = t1 - t0
    return {"fps": (frames1 - frames0) / elapsed, "steps_per_second": (step1 - step0) / elapsed,
            "draw_ms": draw_ms}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--birds", type=int, action="append", help="flock size (repeatable)")
    parser.add_argument("--seconds", type=float, default=10.0, help="measuring window per size")
    parser.add_argument("--warm-up", type=float, default=3.0, help="seconds before measuring")
    parser.add_argument("--steps-per-frame", type=int, default=1)
    parser.add_argument("--threads", type=int, default=1, help="engine worker threads per step")
    args = parser.parse_args()
    if shutil.which("chromium") is None or shutil.which("chromedriver") is None:
        print("needs Debian's chromium and chromium-driver", file=sys.stderr)
        return 2
    sizes = args.birds or [2_000, 20_000, 200_000]
    print(f"{'birds':>8} {'frames/s':>9} {'steps/s':>8} {'page draw ms':>13} {'bare update() ms':>17}")
    for birds in sizes:
        # Large flocks step slowly: give them a window of at least a few frames.
        step = bare_step_seconds(birds)
        seconds = max(args.seconds, 8 * step * args.steps_per_frame)
        result = measure(birds, seconds, args.warm_up, args.steps_per_frame, args.threads)
        print(f"{birds:>8} {result['fps']:>9.1f} {result['steps_per_second']:>8.1f} {result['draw_ms']:>13.1f} "
              f"{1e3 * step:>17.1f}",
              flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
