#!/usr/bin/env python3
"""The core's dependency rules, read from its sources:

- every source lives in one of the folders of src/, and a folder includes the private
  headers of the folders before it in the layer order only (never of one after it);
- the public headers (include/ostravel/) include public headers only, with no cycle;
- only net/ includes curl.

    layers_test.py CORE_DIR LAYER...   (the layers, lowest first, as CMake lists them)
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+([<"])([^>"]+)[>"]', re.M)


def sources(folder):
    for directory, _, names in os.walk(folder):
        for name in sorted(names):
            if name.endswith((".cpp", ".hpp", ".h", ".def", ".in")):
                yield os.path.join(directory, name)


def includes(path):
    with open(path, encoding="utf-8", errors="replace") as text:
        return INCLUDE.findall(text.read())


def check_layers(src, layers):
    problems = []
    rank = {layer: i for i, layer in enumerate(layers)}
    for path in sources(src):
        relative = os.path.relpath(path, src)
        folder = relative.split(os.sep)[0]
        if folder not in rank:
            problems.append(f"{relative}: not in a folder of the layer order")
            continue
        for kind, target in includes(path):
            if kind == '"' and "/" in target and not target.startswith("ostravel/"):
                below = target.split("/")[0]
                if below in rank and rank[below] > rank[folder]:
                    problems.append(f"{relative}: includes {target}, a layer above {folder}/")
            if kind == "<" and target.startswith("curl/") and folder != "net":
                problems.append(f"{relative}: includes <{target}>, which only net/ may")
    return problems


def check_public(include_dir):
    problems = []
    graph = {}
    for path in sources(include_dir):
        name = os.path.relpath(path, include_dir)
        graph[name] = []
        for kind, target in includes(path):
            if kind == '"' and not target.startswith("ostravel/"):
                problems.append(f"{name}: public header includes private {target}")
            elif kind == '"':
                graph[name].append(target)
    state = {}

    def visit(node, trail):
        if state.get(node) == "done":
            return
        if state.get(node) == "open":
            problems.append("include cycle: " + " -> ".join(trail[trail.index(node):] + [node]))
            return
        state[node] = "open"
        for target in graph.get(node, []):
            visit(target, trail + [node])
        state[node] = "done"

    for node in sorted(graph):
        visit(node, [])
    return problems


def main():
    core, layers = sys.argv[1], sys.argv[2:]
    problems = check_layers(os.path.join(core, "src"), layers)
    problems += check_public(os.path.join(core, "include"))
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
