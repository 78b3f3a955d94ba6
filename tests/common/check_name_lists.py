#!/usr/bin/env python3
"""The interface's names are written down in several places: the header's
declarations, the tool's function table, the Python binding's ctypes table
and each shared library's export table. Fails, naming every name that
differs, unless

  - each library exports exactly the header's functions of its sections
    (a function is in both libraries unless its section is marked [net] or
    [usb]), read with nm -D --defined-only;
  - the Python binding declares every function of the header, with the
    header's number of arguments, and marks as optional exactly those that
    one of the libraries lacks;
  - the tool's table holds only functions of the header: a subset, since the
    tool need not use every export, and its required part only functions that
    both libraries export (the unused ones are listed, not failed).

  check_name_lists.py HEADER TOOL_API_HEADER PYTHON_NATIVE NET_LIBRARY USB_LIBRARY
"""
import importlib.util
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import exports  # noqa: E402  (the header parser the Windows export check uses)

problems = []


def differ(what, names):
    for n in sorted(names):
        problems.append("%s: %s" % (what, n))


def argument_counts(header):
    text = open(header, encoding="utf-8").read()
    counts = {}
    for m in re.finditer(r"VYO_API\s+[^;]*?VYO_CALL\s+(VYO\w+)\s*\(([^)]*)\)\s*;", text, re.S):
        params = m.group(2).strip()
        counts[m.group(1)] = 0 if params in ("", "void") else params.count(",") + 1
    return counts


def library_exports(path):
    out = subprocess.run(["nm", "-D", "--defined-only", path], check=True, capture_output=True, text=True).stdout
    return {fields[2] for fields in (line.split() for line in out.splitlines()) if len(fields) == 3}


def table_of(macro, text):
    m = re.search(r"#define\s+%s\(X\)((?:[^\n]*\\\n)*[^\n]*)" % macro, text)
    if m is None:
        problems.append("tool: no %s table found" % macro)
        return set()
    return set(re.findall(r"X\((\w+)\)", m.group(1)))


def main(header, tool_api, python_native, net_library, usb_library):
    interface = exports.interface(header)
    everything = {name for name, _, _ in interface}
    of = {lib: {name for name, _, where in interface if where in ("both", lib)} for lib in ("net", "usb")}
    both = of["net"] & of["usb"]

    for lib, path in (("net", net_library), ("usb", usb_library)):
        have = library_exports(path) - set(exports.DATA)
        differ("%s does not export" % path, of[lib] - have)
        differ("%s exports, not in the header" % path, have - of[lib])

    module_found = importlib.util.spec_from_file_location("vyo_native", python_native)
    native = importlib.util.module_from_spec(module_found)
    module_found.loader.exec_module(native)
    declared = dict(native.FUNCTIONS)
    declared.update(native.OPTIONAL_FUNCTIONS)
    differ("Python lacks", everything - set(declared))
    differ("Python declares, not in the header", set(declared) - everything)
    differ("Python optional, but in both libraries", set(native.OPTIONAL_FUNCTIONS) & both)
    differ("Python required, but not in both libraries", set(native.FUNCTIONS) - both)
    counts = argument_counts(header)
    for name in sorted(set(declared) & everything):
        if len(declared[name][1]) != counts[name]:
            problems.append("Python gives %s %d arguments, the header %d" % (name, len(declared[name][1]),
                                                                              counts[name]))

    text = open(tool_api, encoding="utf-8").read()
    required, optional = table_of("VYO_TOOL_FUNCTIONS", text), table_of("VYO_TOOL_OPTIONAL_FUNCTIONS", text)
    differ("tool lists, not in the header", (required | optional) - everything)
    differ("tool requires, not in both libraries", required - both)
    differ("tool lists as optional, but in both libraries", optional & both)
    unused = everything - required - optional
    if unused:
        print("the tool does not use: " + ", ".join(sorted(unused)))

    for p in problems:
        print(p)
    if problems:
        return 1
    print("%d functions: header, libraries, Python and tool agree" % len(everything))
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
