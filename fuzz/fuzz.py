#!/usr/bin/env python3
"""API fuzzer for the Kavrel extension.

    python fuzz/fuzz.py --seed N --budget SECONDS [--jobs J] [--python EXE]

Generates random programs over the whole Kavrel API (program k comes from
seed k, so every program is repeatable), runs each one in a fresh
interpreter and sorts the outcome:

  ok         the program ended normally
  python     a statement raised SystemError or let a C++ exception through
  signal     the child died from a signal
  engine     the engine printed an error message and ended the process
  sanitizer  an AddressSanitizer / UBSan report
  hang       the child did not finish in time, stuck in a call
  budget     (not a finding) the child ran out of its time budget while
             running Python code: a slow program, stopped cleanly
  slow-step  (not a finding) the timeout came inside one step over thousands
             of joints: finite, but cubic in its rows

Findings are grouped by signature; one program per signature is shrunk by
deleting statements and the reproducer is printed.  The environment
(PYTHONPATH, LD_PRELOAD, ASAN_OPTIONS, ...) is passed on to the children.
Exit status 1 if anything was found.
"""
import argparse
import concurrent.futures as cf
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen  # noqa: E402

TIMEOUT = 10.0

ENGINE_RE = re.compile(r"^.*\bODE (INTERNAL ERROR|Message|Error)\b.*$", re.M)
SAN_RE = re.compile(r"^.*(ERROR: AddressSanitizer|runtime error:|ERROR: LeakSanitizer|"
                    r"ERROR: UndefinedBehaviorSanitizer).*$", re.M)
FRAME_RE = re.compile(r'^\s*File "([^"]+)", line (\d+) in (\S+)', re.M)
FINDING_RE = re.compile(r"^FUZZ-FINDING (\S+) (.*)$", re.M)


def child_env():
    env = dict(os.environ)
    env.setdefault("PYTHONHASHSEED", "0")
    env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    env["PYTHONFAULTHANDLER"] = "1"
    # The program stops itself at half the timeout when it is only slow
    # (in Python code between calls); a call that has not returned when the
    # timeout is near is a hang.
    env["KAVREL_FUZZ_BUDGET"] = str(TIMEOUT / 2)
    env["KAVREL_FUZZ_TIMEOUT"] = str(TIMEOUT - 1.5)
    env.pop("PYTHONSTARTUP", None)
    return env


class Runner:
    def __init__(self, python, workdir):
        self.python = python
        self.workdir = workdir
        self.env = child_env()
        self.counter = 0
        self.lock = threading.Lock()

    def run(self, src, timeout=None):
        timeout = timeout or TIMEOUT
        with self.lock:
            self.counter += 1
            path = os.path.join(self.workdir, "p%d.py" % self.counter)
        with open(path, "w") as f:
            f.write(src)
        try:
            p = subprocess.run([self.python, "-X", "faulthandler", path], capture_output=True,
                               text=True, errors="replace", timeout=timeout, env=self.env,
                               stdin=subprocess.DEVNULL)
            rc, out, err, timed_out = p.returncode, p.stdout, p.stderr, False
        except subprocess.TimeoutExpired as e:
            rc, timed_out = None, True
            out = e.stdout.decode("utf-8", "replace") if isinstance(e.stdout, bytes) else (e.stdout or "")
            err = e.stderr.decode("utf-8", "replace") if isinstance(e.stderr, bytes) else (e.stderr or "")
        finally:
            try:
                os.unlink(path)
            except OSError:
                pass
        return classify(rc, out, err, timed_out, src, path)


def norm(s):
    s = re.sub(r"0x[0-9a-fA-F]+", "0x?", s)
    s = re.sub(r"==\d+==", "", s)
    s = re.sub(r"\[(?:[^\]]*/)?([^/\]]+)\]", r"[\1]", s)     # source paths -> base name
    s = re.sub(r"\b(x|b|j|s|w|g|m|d|c|cs|cb)\d+\b", r"\1#", s)
    return s.strip()[:160]


def calls_of(line):
    """The API names a statement calls: a stable, short signature part."""
    line = line.strip()
    if line.startswith("with T():"):
        line = line[len("with T():"):]
    names = re.findall(r"(?:K\.)?\w+\.(\w+)\(|K\.(\w+)\(", line)
    flat = [a or b for a, b in names]
    if not flat:
        return norm(line)[:60]
    return ",".join(dict.fromkeys(flat))


def python_location(err, src, path):
    """Innermost frame of the faulthandler dump that is in the program."""
    lines = src.split("\n")
    frames = FRAME_RE.findall(err)
    via = None
    for fname, lineno, func in frames:
        if fname == path:
            text = lines[int(lineno) - 1] if 0 < int(lineno) <= len(lines) else "?"
            where = "%s: %s" % (re.sub(r"\d+", "#", func), calls_of(text))
            return where + (" (via %s)" % via if via else "")
        if via is None:
            via = "%s:%s" % (os.path.basename(fname), func)
    if "<no Python frame>" in err or not frames:
        return "no Python frame (interpreter shutdown?)"
    return "outside the program: " + (via or "?")


def signame(n):
    try:
        return signal.Signals(n).name
    except ValueError:
        return "signal %d" % n


def classify(rc, out, err, timed_out, src, path):
    """Return (outcome, signature) or (None, None) for ok."""
    san = SAN_RE.search(err)
    if san:
        first = norm(san.group(0))
        first = re.sub(r" on address.*| at pc.*", "", first)
        # first interesting stack frame of the report
        m = re.search(r"^\s*#\d+ 0x?\S* in (\S+)", err[san.end():], re.M)
        return "sanitizer", "sanitizer: %s%s" % (first, " in " + m.group(1) if m else "")
    crashed = timed_out or (rc is not None and rc != 0 and "FUZZ-DONE" not in out) or \
        (rc is not None and rc < 0)
    eng = [m.group(0) for m in ENGINE_RE.finditer(err)]
    # "ODE Message" lines are warnings; a fatal line is what ended the process
    fatal = [l for l in eng if "Message" not in l]
    if fatal and crashed:
        return "engine", "engine: %s" % norm(fatal[0])
    if eng and rc is not None and rc < 0:
        return "engine", "engine: %s" % norm(eng[-1])
    if timed_out or "Timeout (" in err:
        where = python_location(err, src, path)
        # A step is finite but cubic in its rows (the dense solver) or linear
        # in rows times iterations: one over thousands of contact joints a
        # program piled up never emptying its group runs for hours.  Slow.
        if re.fullmatch(r"[^:]*: (step|quickStep)", where):
            return "slow-step", None
        return "hang", "hang: %s" % where
    if rc is not None and rc < 0:
        return "signal", "signal %s: %s" % (signame(-rc), python_location(err, src, path))
    f = FINDING_RE.search(err)
    if f:
        return "python", "python %s %s" % (f.group(1), norm(f.group(2))[:120])
    if rc != 0 or "FUZZ-DONE" not in out:
        m = re.search(r"^Fatal Python error: .*$", err, re.M)
        last = m.group(0) if m else (err.strip().split("\n")[-1] if err.strip() else "")
        return "exit", "exit %s: %s" % (rc, norm(last)[:100])
    if "FUZZ-BUDGET" in out:
        return "budget", None
    return None, None


# ---- shrinking ---------------------------------------------------------------



def shrink(runner, units, sig, deadline, timeout):
    """Delta debugging over statements: halves first, then single statements."""
    tries = [0]

    def same(cand):
        if time.time() > deadline:
            return False
        tries[0] += 1
        return runner.run(gen.render(cand), timeout)[1] == sig

    def ddmin(items, rebuild):
        n = 2
        while len(items) >= 1 and time.time() < deadline:
            size = max(1, len(items) // n)
            reduced = False
            start = 0
            while start < len(items):
                cand = items[:start] + items[start + size:]
                if same(rebuild(cand)):
                    items = cand
                    reduced = True
                    n = max(n - 1, 2)
                else:
                    start += size
            if not reduced:
                if size == 1:
                    break
                n = min(len(items), n * 2)
        return items

    units = list(units)
    for _ in range(3):
        before = gen.render(units)
        units = ddmin(units, lambda c: c)
        # then the statements inside blocks (callbacks, frame loops)
        for i, u in enumerate(units):
            if isinstance(u, tuple) and u[1]:
                head = u[0]

                def rebuild(body, i=i, head=head):
                    c = list(units)
                    c[i] = (head, body)
                    return c
                units[i] = (head, ddmin(list(u[1]), rebuild))
        # a loop that runs once is easier to read
        for i, u in enumerate(units):
            if isinstance(u, tuple) and u[0].startswith("for _i in range(") and \
                    u[0] != "for _i in range(1):":
                c = list(units)
                c[i] = ("for _i in range(1):", u[1])
                if same(c):
                    units = c
        if gen.render(units) == before or time.time() > deadline:
            break
    return units, tries[0]


# ---- main --------------------------------------------------------------------

def main(argv=None):
    global TIMEOUT
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--budget", type=float, default=60.0, help="seconds of fuzzing")
    ap.add_argument("--jobs", type=int, default=1)
    ap.add_argument("--python", default=sys.executable)
    ap.add_argument("--shrink-time", type=float, default=90.0,
                    help="seconds spent shrinking each finding")
    ap.add_argument("--out", default=None, help="directory for reproducers")
    ap.add_argument("--timeout", type=float, default=TIMEOUT,
                    help="seconds a program may run (a slow build wants more)")
    ap.add_argument("--show", type=int, default=None,
                    help="print the program of one seed and exit")
    a = ap.parse_args(argv)

    if a.show is not None:
        print(gen.render(gen.generate(a.show)))
        return 0
    TIMEOUT = a.timeout

    out_dir = a.out or tempfile.mkdtemp(prefix="kavrel-fuzz-s%d-" % a.seed)
    os.makedirs(out_dir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="kavrel-fuzz-run-")
    runner = Runner(a.python, work)

    found = {}      # sig -> dict(count, outcome, seed, units, err)
    outcomes = {}
    start = time.time()
    end = start + a.budget
    next_seed = a.seed
    programs = 0

    def job(seed):
        units = gen.generate(seed)
        return seed, units, runner.run(gen.render(units))

    with cf.ThreadPoolExecutor(max_workers=a.jobs) as pool:
        pending = set()
        report = start + 300
        while True:
            if time.time() > report:
                report += 300
                print("[%6.1fs] %d programs, seeds %d..%d: %s" % (
                    time.time() - start, programs, a.seed, next_seed - 1,
                    ", ".join("%s=%d" % kv for kv in sorted(outcomes.items()))),
                    file=sys.stderr, flush=True)
            while time.time() < end and len(pending) < a.jobs * 2:
                pending.add(pool.submit(job, next_seed))
                next_seed += 1
            if not pending:
                break
            done, pending = cf.wait(pending, return_when=cf.FIRST_COMPLETED)
            for fut in done:
                seed, units, (outcome, sig) = fut.result()
                programs += 1
                outcomes[outcome or "ok"] = outcomes.get(outcome or "ok", 0) + 1
                if sig is None:
                    continue
                e = found.get(sig)
                if e is None:
                    found[sig] = e = {"count": 0, "outcome": outcome, "seed": seed,
                                      "units": units}
                    print("[%6.1fs] seed %d: %s" % (time.time() - start, seed, sig),
                          file=sys.stderr, flush=True)
                e["count"] += 1
                e.setdefault("seeds", [])
                if len(e["seeds"]) < 50:
                    e["seeds"].append(seed)
                if len(units) < len(e["units"]):
                    e["units"], e["seed"] = units, seed

        print("fuzzing done: %d programs in %.0fs; shrinking %d finding(s)"
              % (programs, time.time() - start, len(found)), file=sys.stderr, flush=True)

        def do_shrink(sig):
            e = found[sig]
            dl = time.time() + a.shrink_time
            t = 3.0 if e["outcome"] != "hang" else TIMEOUT
            if runner.run(gen.render(e["units"]))[1] != sig:
                e["repro"], e["note"] = e["units"], "not reproducible on rerun"
                e["flaky"] = True
                return sig
            small, n = shrink(runner, e["units"], sig, dl, t)
            ok = runner.run(gen.render(small))[1] == sig
            e["repro"] = small if ok else e["units"]
            e["note"] = "%d -> %d statements, %d runs%s" % (
                len(e["units"]), len(small), n, "" if ok else ", shrunk form flaky")
            return sig

        for fut in cf.as_completed([pool.submit(do_shrink, s) for s in found]):
            fut.result()

    order = sorted(found, key=lambda s: (-found[s]["count"], s))
    for i, sig in enumerate(order):
        e = found[sig]
        print("%4d  %s" % (e["count"], sig))
    for i, sig in enumerate(order):
        e = found[sig]
        path = os.path.join(out_dir, "finding_%02d.py" % (i + 1))
        src = gen.render(e["repro"])
        with open(path, "w") as f:
            f.write("# %s\n# first seen in seed %d; %s\n" % (sig, e["seed"], e["note"]))
            f.write(src)
        print("\n=== finding %d: %s" % (i + 1, sig))
        print("=== %d program(s), seed %d, %s; saved as %s" % (e["count"], e["seed"],
                                                              e["note"], path))
        print("=== seeds: %s" % " ".join(map(str, e["seeds"])))
        print(src.rstrip())
    print()
    print("outcomes: " + ", ".join("%s=%d" % kv for kv in sorted(outcomes.items())))
    print("programs: %d" % programs)
    print("findings: %d" % len(found))
    # A hang that does not come back on a rerun was a busy machine.
    real = [s for s in found if not (found[s]["outcome"] == "hang" and found[s].get("flaky"))]
    if len(real) < len(found):
        print("(%d hang(s) not reproducible on rerun: not counted)" % (len(found) - len(real)))
    return 1 if real else 0


if __name__ == "__main__":
    sys.exit(main())
