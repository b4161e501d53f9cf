#!/usr/bin/env python3
"""The services layer's include graph: its rooms include only downwards and
there is no loop.

Rooms, lowest first: the layer's C API and shared headers at the top of
platform/os (os_services.h, os_seams.h, os_assert.h), services/,
driver_model/, io/, devices/<kind>/. A file includes its own room or a lower
one; a device kind includes no other kind. Usage: layers.py PLATFORM_OS_DIR
"""
import os
import re
import sys

RANKS = {"": 0, "services": 1, "driver_model": 2, "io": 3, "devices": 4}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def room(path):
    parts = path.split("/")
    if len(parts) == 1:
        return ("", "")
    if parts[0] == "devices":
        return ("devices", parts[1])
    return (parts[0], "")


def resolve(root, source, name, files):
    """The included file, relative to root, or None when it is outside: the
    including file's folder first, then root, then (as an include folder of
    the build would find it) the one file of that name in a room."""
    for base in (os.path.dirname(source), ""):
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    found = [f for f in files if f.endswith("/" + name)]
    return found[0] if len(found) == 1 else None


def main(root):
    files = []
    for directory, _, names in os.walk(root):
        for n in names:
            if n.endswith((".h", ".cpp")):
                files.append(os.path.relpath(os.path.join(directory, n), root))
    problems, graph = [], {}
    for source in sorted(files):
        with open(os.path.join(root, source), encoding="utf-8") as f:
            text = f.read()
        src_room = room(source)
        if src_room[0] not in RANKS:
            problems.append(f"{source}: in no room of the layer")
            continue
        graph[source] = []
        for name in INCLUDE.findall(text):
            target = resolve(root, source, name, files)
            if target is None:
                continue  # a public header of include/, or a test's
            graph[source].append(target)
            dst_room = room(target)
            if RANKS[dst_room[0]] > RANKS[src_room[0]]:
                problems.append(f"{source} includes {target}: a higher room")
            elif src_room[0] == dst_room[0] == "devices" and src_room[1] != dst_room[1]:
                problems.append(f"{source} includes {target}: another device kind")
    # No loop: a depth-first walk that meets a file still on its path.
    state = {}

    def walk(node, path):
        state[node] = "open"
        for nxt in graph.get(node, []):
            if state.get(nxt) == "open":
                problems.append("include loop: " + " -> ".join(path + [node, nxt]))
            elif nxt not in state:
                walk(nxt, path + [node])
        state[node] = "done"

    for node in sorted(graph):
        if node not in state:
            walk(node, [])
    for p in problems:
        print(p)
    print(f"{len(graph)} files checked, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
