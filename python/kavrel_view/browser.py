"""A headless Chromium on a page, for recordings: the browser the system
has (Debian's chromium package, or the one KAVREL_CHROMIUM names), with
WebGL drawn in software so that no display or GPU is needed."""

from __future__ import annotations

import atexit
import os
import shutil
import signal
import subprocess
import tempfile

NAMES = ("chromium", "chromium-browser", "google-chrome", "google-chrome-stable")


def find_chromium() -> str:
    """The path of the Chromium to run, or a RuntimeError that says how to
    get one."""
    named = os.environ.get("KAVREL_CHROMIUM")
    if named:
        found = shutil.which(named)
        if found is None:
            raise RuntimeError(f"KAVREL_CHROMIUM names {named!r}, which is not a program found")
        return found
    for name in NAMES:
        found = shutil.which(name)
        if found is not None:
            return found
    raise RuntimeError("recording needs Chromium (on Debian: apt-get install chromium), "
                       "or KAVREL_CHROMIUM naming a Chrome or Chromium program")


def chromium_flags(size: tuple[int, int] = (1024, 768)) -> list[str]:
    """Flags for a headless Chromium that draws WebGL without a GPU."""
    flags = ["--headless", "--use-angle=swiftshader", "--enable-unsafe-swiftshader",
             "--disable-gpu-sandbox", "--no-first-run", "--no-default-browser-check",
             "--disable-dev-shm-usage", "--hide-scrollbars", "--mute-audio",
             f"--window-size={size[0]},{size[1]}"]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        flags.append("--no-sandbox")  # Chromium's sandbox refuses to run as root
    return flags


class HeadlessPage:
    """A headless Chromium showing one page until closed."""

    def __init__(self, url: str, size: tuple[int, int] = (1024, 768)):
        self.profile = tempfile.mkdtemp(prefix="kavrel-chromium-")
        self.process = subprocess.Popen(
            [find_chromium(), *chromium_flags(size), f"--user-data-dir={self.profile}",
             "--remote-debugging-port=0", url],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        # The browser's helper processes are in its process group: closing
        # ends them all, and so does the program's end.
        atexit.register(self.close)

    def check(self) -> None:
        if self.process.poll() is not None:
            raise RuntimeError(f"the headless Chromium ended with status {self.process.returncode}")

    def close(self) -> None:
        if self.process.poll() is None:
            self._signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self._signal(signal.SIGKILL)
                self.process.wait()
        shutil.rmtree(self.profile, ignore_errors=True)
        atexit.unregister(self.close)

    def _signal(self, number: int) -> None:
        try:
            os.killpg(self.process.pid, number)
        except ProcessLookupError:
            pass
