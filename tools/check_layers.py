#!/usr/bin/env python3
"""Check that the #include lines of src/ keep to the layers.

Each folder of src/ is a layer and may include only its own headers and
those of the layers below it; src/kavrel.cpp, the module's initialisation,
sits above them all.  Within a folder, no header may include itself back
through others.  Prints every include that runs upward or in a cycle, and
exits with 1 if there is one.
"""

import pathlib
import re
import sys

# From the bottom up.
LAYERS = ["module", "dynamics", "joints", "contacts", "collision", "state", "batch"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def main():
    src = pathlib.Path(__file__).resolve().parent.parent / "src"
    rank = {layer: i for i, layer in enumerate(LAYERS)}
    top = len(LAYERS)
    problems = []
    graph = {}
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        name = path.relative_to(src).as_posix()
        folder = name.split("/")[0] if "/" in name else None
        if folder is not None and folder not in rank:
            problems.append(f"{name}: the folder {folder} is no layer (tools/check_layers.py lists them)")
            continue
        level = rank[folder] if folder else top
        graph[name] = []
        for target in INCLUDE.findall(path.read_text()):
            target_folder = target.split("/")[0]
            if target_folder not in rank:
                problems.append(f"{name}: includes {target}, which is in no layer")
            elif rank[target_folder] > level:
                problems.append(f"{name}: includes {target}, a layer above its own")
            graph[name].append(target)
    # Cycles among the files (a folder cycle is an upward include already).
    state = {}

    def visit(node, trail):
        state[node] = "open"
        for nxt in graph.get(node, []):
            if state.get(nxt) == "open":
                problems.append("include cycle: " + " -> ".join(trail[trail.index(nxt):] + [nxt]))
            elif nxt not in state:
                visit(nxt, trail + [nxt])
        state[node] = "done"

    for node in graph:
        if node not in state:
            visit(node, [node])
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print(f"layers: {len(graph)} files, no include runs upward or in a cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
