#!/usr/bin/env python3
"""The names each library exports, worked out from the public header.

  exports.py def HEADER OUTDIR
      writes VyoNet-x86.def and VyoUsb-x86.def: the 32-bit Windows exports,
      each function under its stdcall name _NAME@BYTES.
  exports.py check HEADER LIBRARY net|usb x86|x64 OBJDUMP
      reads the export table of a DLL (OBJDUMP -p) and fails unless it holds
      exactly the interface: plain names on x64, _NAME@BYTES on x86.

A function belongs to both libraries unless its section of the header is
marked [net] or [usb]. BYTES is the size of the arguments on the stack: 4 for
every argument but 64-bit integers and doubles, which take 8.
"""
import re
import subprocess
import sys

DATA = ["vyoConfigStructOrg", "vyoConfigStructOrgLen"]
EIGHT_BYTE_TYPES = {"uint64_t", "int64_t", "double", "long long", "unsigned long long"}


def argument_bytes(params):
    params = params.strip()
    if params in ("", "void"):
        return 0
    total = 0
    for p in params.split(","):
        p = " ".join(p.split())
        if "*" in p:
            total += 4
            continue
        words = [w for w in p.split(" ") if w != "const"]
        base = " ".join(words[:-1]) if len(words) > 1 else words[0]
        total += 8 if base in EIGHT_BYTE_TYPES else 4
    return total


def interface(header):
    """[(name, bytes, library)] with library 'both', 'net' or 'usb'."""
    text = open(header).read()
    functions = []
    section = "both"
    pattern = re.compile(r"/\* ----(?P<section>[^\n]*?)-*\s*\*/|VYO_API\s+[^;]*?VYO_CALL\s+(?P<name>VYO\w+)\s*\((?P<params>[^)]*)\)\s*;", re.S)
    for m in pattern.finditer(text):
        if m.group("section") is not None:
            tag = re.search(r"\[(net|usb)\]", m.group("section"))
            section = tag.group(1) if tag else "both"
        else:
            functions.append((m.group("name"), argument_bytes(m.group("params")), section))
    if not functions:
        sys.exit(f"{header}: no exported functions found")
    return functions


def expected(header, library, arch):
    names = set(DATA)
    for name, size, where in interface(header):
        if where in ("both", library):
            names.add(f"_{name}@{size}" if arch == "x86" else name)
    return names


def write_def(header, outdir):
    for library, dll in (("net", "VyoNet"), ("usb", "VyoUsb")):
        lines = [f"; The 32-bit exports of {dll}.dll: every function under its stdcall",
                 "; name. Written by scripts/exports.py from include/vyo/vyo.h; checked",
                 "; against the built DLL by the exported_symbols test.",
                 f"LIBRARY {dll}.dll", "EXPORTS"]
        for name, size, where in interface(header):
            if where in ("both", library):
                # The left side is the exported name, the right the symbol
                # (which the linker gives its own leading underscore).
                lines.append(f"    _{name}@{size} = {name}@{size}")
        lines += [f"    {d} DATA" for d in DATA]
        with open(f"{outdir}/{dll}-x86.def", "w") as f:
            f.write("\n".join(lines) + "\n")


def exported(library, objdump):
    out = subprocess.run([objdump, "-p", library], check=True, capture_output=True, text=True).stdout
    names = set()
    in_table = False
    for line in out.splitlines():
        if line.startswith("[Ordinal/Name Pointer] Table"):
            in_table = True
            continue
        if in_table:
            m = re.match(r"\s*\[\s*\d+\]\s+(\S+)", line)
            if not m:
                break
            names.add(m.group(1))
    return names


def check(header, library, which, arch, objdump):
    want = expected(header, which, arch)
    have = exported(library, objdump)
    missing, extra = sorted(want - have), sorted(have - want)
    for n in missing:
        print(f"{library}: does not export {n}")
    for n in extra:
        print(f"{library}: exports {n}, which is not in the interface")
    if missing or extra:
        sys.exit(1)
    print(f"{library}: exactly the {len(want)} names of the interface")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "def":
        write_def(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 7 and sys.argv[1] == "check":
        check(*sys.argv[2:7])
    else:
        sys.exit(__doc__)
