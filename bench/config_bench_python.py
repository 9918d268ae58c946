"""The same configuration document handled the way a Python program would do it.

Usage: config_bench_python.py FILE RUNS
Loads FILE with json.load RUNS times, then saves it RUNS times with json.dump (two-space
indentation, UTF-8 as is) to a temporary file beside it plus os.replace. One warm-up of each comes
first. Prints one JSON line with every sample in seconds.
"""

import json
import os
import shutil
import sys
import tempfile
import time


def main():
    path, runs = sys.argv[1], int(sys.argv[2])

    def load():
        with open(path, encoding="utf-8") as f:
            return json.load(f)

    doc = load()
    loads = []
    for _ in range(runs):
        start = time.perf_counter()
        doc = load()
        loads.append(time.perf_counter() - start)

    folder = tempfile.mkdtemp(dir=os.path.dirname(os.path.abspath(path)))
    target = os.path.join(folder, "config.json")
    temp = os.path.join(folder, "config.tmp")

    def save():
        with open(temp, "w", encoding="utf-8") as f:
            json.dump(doc, f, ensure_ascii=False, indent=2)
        os.replace(temp, target)

    try:
        save()
        saves = []
        for _ in range(runs):
            start = time.perf_counter()
            save()
            saves.append(time.perf_counter() - start)
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    print(json.dumps({"load": loads, "save": saves}))


if __name__ == "__main__":
    main()
