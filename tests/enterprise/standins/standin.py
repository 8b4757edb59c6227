"""What the bridge stand-ins share: they play an outside program the adapters run.

Each run appends one JSON line to the record file: the arguments, the HOLVEX_* and ASPERA_*
environment, and the content of the files the arguments name (read while the program runs,
as the real one would read them). Then it prints the chosen output and exits with the chosen
code. The choice is a JSON file beside the program (its path with ".json" added), written by
the test: {"record": PATH, "stdout": TEXT, "stderr": TEXT, "exit_code": N}; with "hold_s": S
it first runs as long as a real hand-off would, S seconds, with a child of its own.
"""
import json
import os
import subprocess
import sys
import time


def run(program, required, file_flags):
    """`required`: the flags the real program insists on; `file_flags`: flags naming a file."""
    with open(program + ".json", encoding="utf-8") as f:
        choice = json.load(f)
    argv = sys.argv[1:]
    env = {k: v for k, v in os.environ.items() if k.startswith("HOLVEX_") or k.startswith("ASPERA_")}
    files = {}
    for i, a in enumerate(argv[:-1]):
        if a in file_flags:
            try:
                with open(argv[i + 1], encoding="utf-8") as f:
                    files[a] = f.read()
            except OSError as e:
                files[a] = None
                print(f"cannot read {argv[i + 1]}: {e}", file=sys.stderr)
                sys.exit(66)
    with open(choice["record"], "a", encoding="utf-8") as f:
        f.write(json.dumps({"argv": argv, "env": env, "files": files, "cwd": os.getcwd(),
                            "stdin": sys.stdin.read() if not sys.stdin.isatty() else None}) + "\n")
    missing = [flag for flag in required if flag not in argv]
    if missing:
        print("usage error: missing " + " ".join(missing), file=sys.stderr)
        sys.exit(64)
    hold = choice.get("hold_s")
    if hold:
        child = subprocess.Popen(["sleep", str(hold)])
        time.sleep(hold)
        child.wait()
    sys.stdout.write(choice.get("stdout", ""))
    sys.stderr.write(choice.get("stderr", ""))
    sys.exit(int(choice.get("exit_code", 0)))
