"""The live view in a real browser: Debian's chromium, headless, driven by Selenium."""

from __future__ import annotations

import os
import re
import shutil
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import numpy as np
import pytest

from murmurex_lab.core.parameters import make_parameters

pytest.importorskip("starlette", reason="the live view needs the lab extra (starlette)")
pytest.importorskip("uvicorn", reason="the live view needs the lab extra (uvicorn)")
webdriver = pytest.importorskip("selenium.webdriver", reason="the browser tests drive chromium with selenium")

CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver")
pytestmark = pytest.mark.skipif(
    CHROMIUM is None or CHROMEDRIVER is None,
    reason="the browser tests need Debian's chromium and chromium-driver (apt-get install chromium chromium-driver)",
)

from murmurex_lab.view.flock import LiveFlock  # noqa: E402
from murmurex_lab.view.server import ViewServer  # noqa: E402

# The page's two role colours (view.css / view.js).
FOLLOWER = (0x7F, 0xB2, 0xE5)
LEADER = (0xFF, 0x8C, 0x42)
# Set to a path to keep the screenshot (the README's picture is made this way).
SCREENSHOT_ENV = "MURMUREX_VIEW_SCREENSHOT"
SANITIZER_ENV = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")


def open_chromium(width: int = 1280, height: int = 860) -> Any:
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     f"--window-size={width},{height}", "--hide-scrollbars", "--force-device-scale-factor=1"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # The browser is not built with the sanitizers that the test stage may preload into Python.
    env = {name: value for name, value in os.environ.items() if name not in SANITIZER_ENV}
    # The Debian driver, never one that selenium would download.
    return webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER, env=env), options=options)


def wait_for(condition: Callable[[], Any], timeout: float = 20.0, what: str = "condition") -> Any:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


@pytest.fixture(scope="module")
def server(tmp_path_factory: pytest.TempPathFactory) -> Iterator[ViewServer]:
    flock = LiveFlock(make_parameters({"kN_BIRDS": 500}), seed=4,
                      record_root=tmp_path_factory.mktemp("records"))
    view = ViewServer(flock)
    view.start()
    yield view
    view.stop()


@pytest.fixture(scope="module")
def browser(server: ViewServer) -> Iterator[Any]:
    driver = open_chromium()
    driver.get(server.url)
    yield driver
    driver.quit()


def type_into(box: Any, text: str) -> None:
    """Replace the text of an input and press Enter: one change, as a user makes it."""
    from selenium.webdriver.common.keys import Keys

    # Not clear(): that commits an empty value first.
    box.send_keys(Keys.CONTROL, "a")
    box.send_keys(text, Keys.ENTER)


def shown_step(browser: Any) -> int:
    return int(browser.find_element("id", "step").text)


def errors_in_console(browser: Any) -> list[str]:
    return [entry["message"] for entry in browser.get_log("browser") if entry["level"] == "SEVERE"]


def test_page_loads_without_console_errors(browser: Any, server: ViewServer) -> None:
    wait_for(lambda: shown_step(browser) > 0, what="the first frames")
    assert browser.title == "murmurex view"
    assert browser.find_element("id", "connection").text == "live"
    assert errors_in_console(browser) == []


def test_step_counter_advances(browser: Any) -> None:
    first = wait_for(lambda: shown_step(browser), what="a step")
    wait_for(lambda: shown_step(browser) > first + 20, what="the counter to advance")


def test_a_slider_change_reaches_the_engine(browser: Any, server: ViewServer) -> None:
    from selenium.webdriver.common.keys import Keys

    assert server.flock.state()["params"]["kPROBABILITY"] == 0.0002
    browser.find_element("id", "slider-kPROBABILITY").send_keys(Keys.END)
    wait_for(lambda: server.flock.state()["params"]["kPROBABILITY"] == 0.05, what="the new kPROBABILITY")
    assert browser.find_element("id", "field-kPROBABILITY").get_attribute("value") == "0.05"
    message = wait_for(lambda: browser.find_element("id", "message").text, what="the reply")
    assert "roles" in message or "timers" in message
    assert errors_in_console(browser) == []


def test_a_refused_value_shows_the_engines_message(browser: Any, server: ViewServer) -> None:
    box = browser.find_element("id", "field-kM")
    type_into(box, "900")
    message = browser.find_element("id", "message")
    wait_for(lambda: "kM must be between 1 and 499" in message.text, what="the refusal")
    assert "error" in message.get_attribute("class")
    assert server.flock.state()["params"]["kM"] == 7
    assert box.get_attribute("value") == "7"


def test_pause_stops_the_counter(browser: Any, server: ViewServer) -> None:
    button = browser.find_element("id", "play-pause")
    wait_for(lambda: button.text == "Pause", what="the flock to run")
    button.click()
    wait_for(lambda: not server.flock.state()["running"], what="the engine to pause")
    wait_for(lambda: button.text == "Play", what="the button to offer Play")
    # A frame computed before the pause may still be on its way; then nothing more comes.
    paused_at = server.flock.latest().stats["step"]
    wait_for(lambda: shown_step(browser) == paused_at, what="the last frame")
    time.sleep(1.0)
    assert shown_step(browser) == paused_at
    button.click()
    wait_for(lambda: shown_step(browser) > paused_at, what="the counter to run again")


def colour_count(pixels: np.ndarray, colour: tuple[int, int, int], tolerance: int = 24) -> int:
    return int((np.abs(pixels[..., :3].astype(int) - colour).max(axis=-1) <= tolerance).sum())


def test_the_canvas_shows_both_roles(browser: Any, server: ViewServer, tmp_path: Path) -> None:
    import io

    from PIL import Image

    type_into(browser.find_element("id", "steps-per-frame"), "5")
    wait_for(lambda: server.flock.state()["steps_per_frame"] == 5, what="5 steps per frame")
    # Leaders appear within a few hundred steps at kPROBABILITY = 0.05 (set above).
    wait_for(lambda: server.flock.latest().stats["leader_fraction"] > 0.02, what="leaders")
    wait_for(lambda: shown_step(browser) > 1500, what="the flock to gather")
    browser.find_element("id", "fit").click()
    time.sleep(0.3)
    canvas = browser.find_element("id", "flock")
    pixels = np.asarray(Image.open(io.BytesIO(canvas.screenshot_as_png)).convert("RGB"))
    assert colour_count(pixels, FOLLOWER) > 500
    assert colour_count(pixels, LEADER) > 20
    page = Image.open(io.BytesIO(browser.get_screenshot_as_png())).convert("RGB")
    page.save(tmp_path / "view.png")
    target = os.environ.get(SCREENSHOT_ENV)
    if target:
        page.quantize(colors=64, method=Image.Quantize.MEDIANCUT).save(target, optimize=True)
    assert errors_in_console(browser) == []


# --- readability: the plots' scales, the logarithmic sliders, the flock's own area, the groups text

def test_the_plots_have_value_and_model_time_scales(browser: Any, server: ViewServer) -> None:
    wait_for(lambda: browser.execute_script("return window.murmurexView.plotAxes('groups')"),
             what="the group count's plot")
    dt = server.flock.state()["params"]["kTIMESTEP"]
    for name in ("polarization", "leader_fraction", "groups"):
        axes, step, ink = browser.execute_script("""
            const name = arguments[0], view = window.murmurexView;
            const plot = document.getElementById(`plot-${name}`), g = plot.getContext("2d");
            // Pixels other than the background in the left margin (value labels) and along the bottom.
            const inked = (x, y, w, h) => {
                const d = g.getImageData(x, y, w, h).data;
                let n = 0;
                for (let i = 0; i < d.length; i += 4) if (d[i] + d[i + 1] + d[i + 2] > 200) n++;
                return n;
            };
            return [view.plotAxes(name), view.lastStep(), [inked(0, 0, 34, plot.height - 16),
                    inked(40, plot.height - 13, plot.width - 50, 13)]];
        """, name)
        lo, hi = axes["y"]
        assert lo < hi and [float(label) for label in axes["yLabels"]] == pytest.approx([lo, hi], rel=1e-2)
        if name == "polarization":
            assert (lo, hi) == (0, 1)
        # Model time, not steps: the newest point sits at t = step · Δt.
        t0, t1 = axes["t"]
        assert t1 == pytest.approx(step * dt, rel=1e-9) and t0 < t1
        assert len(axes["ticks"]) >= 2 and all(t0 - 1e-9 <= t <= t1 + 1e-9 for t in axes["ticks"])
        assert [float(label) for label in axes["tickLabels"]] == pytest.approx(axes["ticks"])
        assert axes["unit"] == "t (T)"
        assert ink[0] > 20 and ink[1] > 20, f"{name}: labels not drawn ({ink})"
    span = browser.find_element("id", "plot-span").text
    assert re.fullmatch(r"the plots span the last [0-9.]+ T\.", span), span


@pytest.mark.parametrize("name, lo, hi", [("kPROBABILITY", 1e-6, 0.05), ("kATT", 1e-4, 0.2)])
def test_wide_range_sliders_are_logarithmic_and_send_what_they_show(browser: Any, server: ViewServer,
                                                                   name: str, lo: float, hi: float) -> None:
    slider = browser.find_element("id", f"slider-{name}")
    box = browser.find_element("id", f"field-{name}")
    top = int(slider.get_attribute("max"))
    assert slider.get_attribute("min") == "0" and top > 100
    # The default sits well inside the scale, not at its left end.
    default = {"kPROBABILITY": 0.0002, "kATT": 0.01}[name]
    at = browser.execute_script("return window.murmurexView.sliderPosition(arguments[0], arguments[1])",
                                name, default)
    assert 0.3 < at / top < 0.8
    # Even steps in log(value), each value rounded to two significant figures.
    middle = 1 + (top - 1) // 2
    halfway = float(f"{lo * (hi / lo) ** ((middle - 1) / (top - 1)):.1e}")
    assert halfway == pytest.approx((lo * hi) ** 0.5, rel=0.1)
    for position, shown in [(0, 0.0), (1, lo), (top, hi), (middle, halfway)]:
        browser.execute_script("""
            const slider = arguments[0];
            slider.value = String(arguments[1]);
            slider.dispatchEvent(new Event("input"));
            slider.dispatchEvent(new Event("change"));
        """, slider, position)
        wait_for(lambda: server.flock.state()["params"][name] == shown, what=f"{name} = {shown}")
        text = box.get_attribute("value")
        # The number on screen is the engine's, exactly; small ones read as "2.0e-4".
        assert float(text) == server.flock.state()["params"][name] == shown
        if 0 < shown < 1e-3:
            assert re.fullmatch(r"[1-9]\.[0-9]e-[0-9]+", text), text
        wait_for(lambda: slider.get_attribute("value") == str(position), what="the slider to stay")


@pytest.fixture(scope="module")
def still_server(tmp_path_factory: pytest.TempPathFactory) -> Iterator[ViewServer]:
    """A paused flock at its seeded start: the same birds on the canvas in every run. The shared
    server's flock flies on between tests and may have split far apart by the time a test looks."""
    flock = LiveFlock(make_parameters({"kN_BIRDS": 500}), seed=4, running=False)
    view = ViewServer(flock)
    view.start()
    yield view
    view.stop()


@pytest.mark.parametrize("size", [(1280, 800), (800, 600)])
def test_the_header_and_legend_never_cover_a_bird(still_server: ViewServer, size: tuple[int, int]) -> None:
    driver = open_chromium(*size)
    try:
        driver.get(still_server.url)
        wait_for(lambda: driver.execute_script("return window.murmurexView.framesDrawn()") >= 1, what="a frame")
        for zoom in ("fit", "zoom-in", "zoom-in", "zoom-in", "zoom-in"):
            driver.find_element("id", zoom).click()
            boxes, covers = driver.execute_script("""
                const rect = (id) => { const r = document.getElementById(id).getBoundingClientRect();
                                       return [r.left, r.top, r.right, r.bottom]; };
                return [window.murmurexView.birdBoxes(), [rect("overlay"), rect("legend")]];
            """)
            drawn = [box for box in boxes if box is not None]
            assert len(drawn) > 50, f"{zoom}: only {len(drawn)} birds on the canvas"
            for cover in covers:
                under = [box for box in drawn if box[0] < cover[2] and cover[0] < box[2]
                         and box[1] < cover[3] and cover[1] < box[3]]
                assert under == [], f"{size}, after {zoom}: {len(under)} birds under {cover}"
        assert errors_in_console(driver) == []
    finally:
        driver.quit()


@pytest.mark.parametrize("groups, largest, birds, lone, text", [
    (1, 500, 500, 0, "1 (all 500 birds)"),
    (2, 499, 500, 1, "2 (largest 99.8 %, 1 lone bird)"),
    (2, 300, 500, 0, "2 (largest 60 %)"),
    (2, 1999, 2000, 1, "2 (largest 99.95 %, 1 lone bird)"),
    (3, 19998, 20000, 2, "3 (largest 99.99 %, 2 lone birds)"),
    (500, 1, 500, 500, "500 (largest 0.2 %, 500 lone birds)"),
])
def test_the_groups_text_never_rounds_a_split_flock_to_one(browser: Any, groups: int, largest: int,
                                                          birds: int, lone: int, text: str) -> None:
    stats = {"groups": groups, "largest_group_birds": largest, "group_birds": birds, "lone_birds": lone,
             "largest_group": largest / birds}
    assert browser.execute_script("return window.murmurexView.groupsText(arguments[0])", stats) == text
