#!/bin/sh
# The shell's folder-level include graph: prints one "from -> to" line per pair of folders under
# apps/desktop/src-shell/src/ and fails when a file sits outside a folder (main.cpp aside), when
# a folder below app/ includes app/, or when the folders include each other in a circle.
# Usage: scripts/include_graph.sh [src folder]
set -eu
src=${1:-$(dirname "$0")/../apps/desktop/src-shell/src}
exec python3 - "$src" <<'PY'
import os, re, sys

src = sys.argv[1]
include = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/[^"]+"', re.M)
folders = sorted(d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d)))
edges, faults = {f: set() for f in folders}, []
for name in os.listdir(src):
    if os.path.isfile(os.path.join(src, name)) and name != "main.cpp":
        faults.append(f"{name} sits outside a feature folder")
for folder in folders:
    for base, _, files in os.walk(os.path.join(src, folder)):
        for name in files:
            with open(os.path.join(base, name), encoding="utf-8") as text:
                for target in include.findall(text.read()):
                    if target in edges and target != folder:
                        edges[folder].add(target)
for folder in folders:
    for target in sorted(edges[folder]):
        print(f"{folder} -> {target}")
        if target == "app":
            faults.append(f"{folder} includes app/")

# A circle shows as a folder met again while its own includes are being walked.
state = {}
def walk(folder, path):
    state[folder] = "open"
    for target in sorted(edges[folder]):
        if state.get(target) == "open":
            faults.append("circle: " + " -> ".join(path[path.index(target):] + [target]))
        elif target not in state:
            walk(target, path + [target])
    state[folder] = "done"
for folder in folders:
    if folder not in state:
        walk(folder, [folder])

for fault in faults:
    print("fault:", fault, file=sys.stderr)
sys.exit(1 if faults else 0)
PY
