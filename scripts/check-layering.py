#!/usr/bin/env python3
"""Fails when a module includes a module above it.

Each folder below is one library; an include may only point to the modules
listed for it (its own included). Modules are known by the first part of a
quoted include ("config/read.hpp") or by <wicketry/...> for wicketry-common.

usage: check-layering.py [SOURCE_DIR]
"""

import re
import sys
from pathlib import Path

# folder -> (module name, modules it may include)
MODULES = {
    "common": ("common", {"common"}),
    "src/sys": ("sys", {"sys"}),
    "src/base": ("base", {"base", "sys", "common"}),
    "src/config": ("config", {"config", "base", "sys", "common"}),
    "src/nftables": ("nftables", {"nftables", "base", "sys", "common"}),
    "src/knocklog": ("knocklog", {"knocklog", "nftables", "base", "sys", "common"}),
    # A configuration's ports as the firewall's plans, for main and ctl alike.
    "src/install": ("install", {"install", "config", "nftables", "base", "sys", "common"}),
    "src/check": ("check", {"check", "install", "config", "nftables", "base", "sys", "common"}),
    "src/ctl": ("ctl", {"ctl", "install", "config", "nftables", "base", "sys", "common"}),
    "src/main": ("main", {"main", "knocklog", "install", "config", "nftables", "base", "sys", "common"}),
    "client": ("client", {"client", "sys", "common"}),
    # Benchmarks drive the real code of every layer; nothing includes them.
    "bench": ("bench", {"bench", "main", "knocklog", "install", "config", "nftables", "base", "sys", "common"}),
    "fuzz": ("fuzz", {"fuzz", "config", "base", "sys", "common"}),
}

# The first part of a quoted include, for the folders that use one.
QUOTED = {"sys": "sys", "base": "base", "config": "config", "nftables": "nftables", "check": "check", "main": "main",
          "knocklog": "knocklog", "ctl": "ctl", "install": "install",
          "mac": "common", "knock": "client"}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".cc", ".in"}


def included_module(kind, target):
    if kind == "<":
        return "common" if target.startswith("wicketry/") else None
    return QUOTED.get(target.split("/", 1)[0])


def violations(root):
    for folder, (module, allowed) in MODULES.items():
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
                continue
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                used = included_module(match.group(1), match.group(2))
                if used is not None and used not in allowed:
                    yield (f"{path.relative_to(root)}:{number}: {module} includes {match.group(2)} of {used}; "
                           f"{module} may include only {', '.join(sorted(allowed))}")


def main():
    root = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent)
    found = list(violations(root))
    for message in found:
        print(message)
    if found:
        print(f"{len(found)} include(s) against the direction of use (docs/hacking.md)")
        return 1
    print("includes point down only")
    return 0


if __name__ == "__main__":
    sys.exit(main())
