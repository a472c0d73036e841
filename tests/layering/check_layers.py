#!/usr/bin/env python3
"""Layering guard of the source tree.

Lists every `#include "..."` of the product folders, resolves it to a file of the tree and
fails, naming file and line, when the include points from a folder into one it must not
know. Also fails when the lab's CMake files name a path or a target of the desktop client.

    check_layers.py [ROOT]       check the tree at ROOT (default: two folders up)
    check_layers.py --self-test  run the rule table against small trees of known cases
"""
import os
import re
import sys
import tempfile

# Folders whose sources are checked.
SCANNED = ("core", "lab", "desktop", "proxy", "keeper", "updater", "webkeys")

# The layer rules: files under the first prefix must not include files under any of the
# others. A lower layer never includes an upper one; the product never reaches into the
# lab; the programs beside the core use at most its public side.
RULES = (
    ("core/base/", ("core/share/", "core/client/", "core/os/", "core/cli/")),
    ("core/share/", ("core/client/", "core/cli/")),
    ("core/dns/", ("core/client/", "core/os/", "core/cli/")),
    ("core/os/", ("core/client/", "core/cli/")),
    ("core/client/", ("core/cli/", "core/service/")),
    # The control protocol speaks to the engines' hosts, not to their insides; the service and
    # the command line host the engines through their exported C interfaces only.
    ("core/ctl/", ("core/client/", "core/share/", "core/os/", "core/cli/", "core/service/")),
    ("core/service/", ("core/client/", "core/share/", "core/cli/")),
    ("core/cli/", ("core/client/", "core/share/", "core/service/")),
    ("core/", ("desktop/", "lab/", "proxy/")),
    ("lab/", ("desktop/",)),
    ("proxy/", ("core/client/",)),
    ("keeper/", ("core/client/",)),
    ("updater/", ("core/client/",)),
    ("webkeys/", ("core/", "desktop/", "lab/")),
)

# CMake files of these folders must not name a path or a target of the other one.
CMAKE_RULES = (("lab/", "desktop/"),)

SOURCE_EXT = (".c", ".cc", ".cpp", ".h", ".hh", ".hpp", ".inc")
SKIP_DIRS = {".git", "corpus", "crashes"}
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
TARGET_RE = re.compile(r"^\s*add_(?:library|executable)\s*\(\s*([A-Za-z0-9_.+-]+)", re.M)


def walk(root, top):
    """Relative paths of the files below root/top (build folders left out)."""
    out = []
    base = os.path.join(root, top)
    for d, dirs, files in os.walk(base):
        dirs[:] = [x for x in dirs if x not in SKIP_DIRS and not x.startswith("build")]
        out += [os.path.relpath(os.path.join(d, f), root) for f in files]
    return sorted(p.replace(os.sep, "/") for p in out)


def forbidden(src, dst):
    """The rule that src including dst breaks, or None."""
    for frm, tos in RULES:
        if src.startswith(frm):
            for to in tos:
                if dst.startswith(to):
                    return f"{frm[:-1]} must not include {to[:-1]}"
    return None


def resolve(src, inc, files, root):
    """Files of the tree an include of src may mean: the includer's folder first, then
    every file whose path ends with the include text (the component's own first)."""
    local = os.path.normpath(os.path.join(os.path.dirname(src), inc)).replace(os.sep, "/")
    if os.path.isfile(os.path.join(root, local)) and not local.startswith(".."):
        return [local]
    cands = [f for f in files if f == inc or f.endswith("/" + inc)]
    top = src.split("/", 1)[0] + "/"
    own = [f for f in cands if f.startswith(top)]
    return own or cands


def strip_cmake_comment(line):
    quoted = False
    for i, ch in enumerate(line):
        if ch == '"':
            quoted = not quoted
        elif ch == "#" and not quoted:
            return line[:i]
    return line


def cmake_paths(line, cmake_dir):
    """Path-like words of a CMake line, resolved against the repository root."""
    out = []
    for word in re.findall(r"[A-Za-z0-9_${}./+-]*/[A-Za-z0-9_${}./+-]*", line):
        w = re.sub(r"\$\{(CMAKE_CURRENT_LIST_DIR|CMAKE_CURRENT_SOURCE_DIR)\}", cmake_dir, word)
        w = re.sub(r"\$\{(PROJECT_SOURCE_DIR|CMAKE_SOURCE_DIR|zarvo_SOURCE_DIR)\}", ".", w)
        if "${" in w:  # an unknown variable in front: judge the rest of the word alone
            w = w[w.rindex("}") + 1 :].lstrip("/")
        out.append(os.path.normpath(w).replace(os.sep, "/") + "/")
    return out


def check(root):
    """All breaches of the rules as (file, line, text)."""
    files = [f for top in SCANNED for f in walk(root, top)]
    found = []
    for src in files:
        if not src.endswith(SOURCE_EXT):
            continue
        with open(os.path.join(root, src), encoding="utf-8", errors="replace") as fh:
            for n, line in enumerate(fh, 1):
                m = INCLUDE_RE.match(line)
                if not m:
                    continue
                for dst in resolve(src, m.group(1), files, root):
                    why = forbidden(src, dst)
                    if why:
                        found.append((src, n, f'#include "{m.group(1)}" -> {dst}: {why}'))

    for frm, to in CMAKE_RULES:
        targets = set()
        for f in files:
            if f.startswith(to) and (f.endswith("CMakeLists.txt") or f.endswith(".cmake")):
                with open(os.path.join(root, f), encoding="utf-8", errors="replace") as fh:
                    targets.update(TARGET_RE.findall(fh.read()))
        for f in files:
            if not f.startswith(frm) or not (f.endswith("CMakeLists.txt") or f.endswith(".cmake")):
                continue
            with open(os.path.join(root, f), encoding="utf-8", errors="replace") as fh:
                for n, raw in enumerate(fh, 1):
                    line = strip_cmake_comment(raw)
                    for p in cmake_paths(line, os.path.dirname(f)):
                        if p.startswith(to):
                            found.append((f, n, f"names {p[:-1]}: {frm[:-1]} must not use {to[:-1]} sources or headers"))
                    for t in sorted(targets):
                        if re.search(r"(?<![A-Za-z0-9_])" + re.escape(t) + r"(?![A-Za-z0-9_])", line):
                            found.append((f, n, f"names target {t} of {to[:-1]}: {frm[:-1]} must not link it"))
    return found


# --- self-test ----------------------------------------------------------------------
# Each case: the file written, its one line, other files the tree holds, whether the
# guard must object.
_DESKTOP_CMAKE = ("desktop/CMakeLists.txt", "add_library(zvdesktop_web STATIC a.cpp)\n")
CASES = (
    ("core/base/a.cpp", '#include "share/x.h"', ["core/share/x.h"], True),  # 1
    ("core/base/a.cpp", '#include "base/y.h"', ["core/base/y.h"], False),  # 2
    ("core/base/a.cpp", '#include "client/c.h"', ["core/client/c.h"], True),  # 3
    ("core/base/a.cpp", '#include "os/zv_tun.h"', ["core/os/zv_tun.h"], True),  # 4
    ("core/share/a.cpp", '#include "client/c.h"', ["core/client/c.h"], True),  # 5
    ("core/share/a.cpp", '#include "os/zv_tun.h"', ["core/os/zv_tun.h"], False),  # 6
    ("core/share/a.cpp", '#include "base/zv_utils.h"', ["core/base/zv_utils.h"], False),  # 7
    ("core/os/linux/t.cpp", '#include "client/c.h"', ["core/client/c.h"], True),  # 8
    ("core/os/linux/t.cpp", '#include "cli/x.h"', ["core/cli/x.h"], True),  # 9
    ("core/client/a.cpp", '#include "cli/x.h"', ["core/cli/x.h"], True),  # 10
    ("core/client/a.cpp", '#include "share/x.h"', ["core/share/x.h"], False),  # 11
    ("core/dns/a.cpp", '#include "../../lab/l.h"', ["lab/l.h"], True),  # 12 relative path
    ("core/client/a.cpp", '#include "CWebApi.h"', ["desktop/webapi/CWebApi.h"], True),  # 13
    ("core/client/a.cpp", '#include "proxy_util.h"', ["proxy/proxy_util.h"], True),  # 14
    ("lab/web/w.cpp", '#include "zv_k.h"', ["desktop/webapi/zv_k.h"], True),  # 15
    ("lab/web/w.cpp", '#include "zv_k.h"', ["webkeys/zv_k.h"], False),  # 16
    ("lab/pop/p.cpp", '#include "share/zv_msg.h"', ["core/share/zv_msg.h"], False),  # 17
    ("proxy/p.c", '#include "client/c.h"', ["core/client/c.h"], True),  # 18
    ("keeper/src/k.cpp", '#include "client/c.h"', ["core/client/c.h"], True),  # 19
    ("updater/src/u.cpp", '#include "client/c.h"', ["core/client/c.h"], True),  # 20
    ("proxy/p.c", '#include "base/zv_lookup3.h"', ["core/base/zv_lookup3.h"], False),  # 21
    ("webkeys/k.cpp", '#include "CWebApi.h"', ["desktop/webapi/CWebApi.h"], True),  # 22
    ("core/base/a.cpp", '// #include "share/x.h"', ["core/share/x.h"], False),  # 23 comment
    ("core/base/a.cpp", "#include <share/x.h>", ["core/share/x.h"], False),  # 24 system form
    ("core/base/a.cpp", '#include "x.h"', ["core/base/x.h", "core/share/x.h"], False),  # 25 own folder
    ("core/base/a.cpp", '  #  include "share/x.h"', ["core/share/x.h"], True),  # 26 spaced
    ("lab/web/deps.cmake", "target_sources(zvlab PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../../desktop/webapi/k.cpp)", [], True),  # 27
    ("lab/CMakeLists.txt", "target_include_directories(zvlab PRIVATE ${PROJECT_SOURCE_DIR}/desktop/webapi)", [], True),  # 28
    ("lab/CMakeLists.txt", "include_directories(${zv_root}/desktop/webapi)", [], True),  # 29
    ("lab/CMakeLists.txt", "target_link_libraries(zvlab PRIVATE zvdesktop_web)", [_DESKTOP_CMAKE], True),  # 30
    ("lab/CMakeLists.txt", "# the desktop/ client signs with the same keys", [_DESKTOP_CMAKE], False),  # 31
    ("lab/CMakeLists.txt", "target_link_libraries(zvlab PRIVATE zvweb_keys zvdesktop_web_x)", [_DESKTOP_CMAKE], False),  # 32
    ("lab/web/deps.cmake", "target_sources(zvlab PRIVATE ${CMAKE_CURRENT_LIST_DIR}/web_service.cpp)", [], False),  # 33
)


def self_test():
    failures = 0
    for i, (path, line, others, want) in enumerate(CASES, 1):
        with tempfile.TemporaryDirectory() as root:
            for o in others:
                name, text = o if isinstance(o, tuple) else (o, "")
                os.makedirs(os.path.join(root, os.path.dirname(name)), exist_ok=True)
                with open(os.path.join(root, name), "w") as fh:
                    fh.write(text)
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as fh:
                fh.write("// first line\n" + line + "\n")
            found = check(root)
            named = [f for f in found if f[0] == path and f[1] == 2]
            if bool(found) != want or (want and not named):
                failures += 1
                print(f"case {i}: {path}: {line!r}: expected {'a breach' if want else 'none'}, got {found}")
    print(f"{len(CASES) - failures} of {len(CASES)} cases as expected")
    return 1 if failures else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    found = check(os.path.abspath(root))
    for f, n, text in found:
        print(f"{f}:{n}: {text}")
    if found:
        print(f"{len(found)} include(s) or reference(s) against the layer rules")
        return 1
    print("layering: no include or reference against the rules")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
