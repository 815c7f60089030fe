#!/usr/bin/env python3
"""Writes the link order files of the programs' start-up code.

  src/link/startup_order.py <build folder>

Runs parloxd under callgrind in a scratch home until it has served a few
requests and idled, and `parlox` under callgrind for its quick commands
against a plain parloxd, then writes the functions each program ran to
src/link/parloxd.order and src/link/parlox.order. The link places those
functions side by side, so that a start touches a few pages of the program's
code instead of some in every 64 KB of it. Each run adds to the files (remove
them first for a fresh list); a stale entry is ignored by the linker. Rerun it
after large changes to start-up (it takes about half a minute).
"""

import os
import re
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
QUICK_COMMANDS = [["status"], ["--version"], ["--help"], ["cancel"]]


def scratch_env(root):
    env = {"PATH": "/usr/bin:/bin"}
    for name in ("HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"):
        d = Path(root) / name.lower()
        d.mkdir(mode=0o700, parents=True)
        env[name] = str(d)
    return env


def wait_for(path, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if path.exists():
            return True
        time.sleep(0.1)
    return False


def functions_run(callgrind_out, binary):
    """Names of the functions of `binary` that ran, from a callgrind output file."""
    objects, functions, ran = {}, {}, set()
    current = None
    for line in Path(callgrind_out).read_text(errors="replace").splitlines():
        m = re.match(r"^(c?ob)=\((\d+)\)(?: (.*))?$", line)
        if m:
            kind, key, name = m.groups()
            if name:
                objects[key] = name
            if kind == "ob":
                current = objects.get(key)
            continue
        m = re.match(r"^(c?fn)=\((\d+)\)(?: (.*))?$", line)
        if m:
            kind, key, name = m.groups()
            if name:
                functions[key] = name
            if kind == "fn" and current and os.path.realpath(current) == os.path.realpath(binary):
                ran.add(functions[key].split("'")[0])
    return {f for f in ran if not f.startswith("0x") and not f.startswith("(")}


def callgrind(out, argv, env, **kw):
    return subprocess.Popen(["valgrind", "--tool=callgrind", "--demangle=no", f"--callgrind-out-file={out}", *argv],
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def daemon_order(parloxd, parlox, work, name="daemon", display=None):
    env = scratch_env(work / name)
    if display:
        env.update(display)
    out = work / f"{name}.callgrind"
    daemon = callgrind(out, [parloxd], env)
    try:
        if not wait_for(Path(env["XDG_RUNTIME_DIR"]) / "parlox.sock", 120):
            sys.exit("startup_order: parloxd did not start under callgrind")
        for _ in range(3):
            subprocess.run([parlox, "status"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=60)
        time.sleep(20)  # its idle timers and the start-up jobs' pool threads finish
    finally:
        daemon.send_signal(signal.SIGTERM)
        daemon.wait(timeout=120)
    return functions_run(out, parloxd)


def client_order(parloxd, parlox, work):
    env = scratch_env(work / "client")
    daemon = subprocess.Popen([parloxd], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ran = set()
    try:
        if not wait_for(Path(env["XDG_RUNTIME_DIR"]) / "parlox.sock", 30):
            sys.exit("startup_order: parloxd did not start")
        for i, args in enumerate(QUICK_COMMANDS):
            out = work / f"parlox-{i}.callgrind"
            callgrind(out, [parlox, *args], env).wait(timeout=120)
            ran |= functions_run(out, parlox)
    finally:
        daemon.send_signal(signal.SIGTERM)
        daemon.wait(timeout=30)
    return ran


def main(argv):
    if len(argv) != 2:
        sys.exit(__doc__)
    build = Path(argv[1])
    parloxd, parlox = str(build / "src" / "parloxd"), str(build / "src" / "parlox")
    with tempfile.TemporaryDirectory(prefix="parlox-order-") as tmp:
        work = Path(tmp)
        # Also as a desktop session starts it, with a display named (one that
        # is not there: the checks of the display run all the same).
        daemon = daemon_order(parloxd, parlox, work)
        daemon |= daemon_order(parloxd, parlox, work, "desktop", {"WAYLAND_DISPLAY": "parlox-order-no-display"})
        for name, ran in (("parloxd", daemon), ("parlox", client_order(parloxd, parlox, work))):
            # What earlier runs saw stays: a run under callgrind's slowness
            # can miss a path a real start takes.
            target = HERE / f"{name}.order"
            if target.exists():
                ran |= set(target.read_text().split())
            target.write_text("".join(f + "\n" for f in sorted(ran)))
            print(f"{target}: {len(ran)} functions")


if __name__ == "__main__":
    main(sys.argv)
