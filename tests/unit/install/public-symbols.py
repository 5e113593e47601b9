#!/usr/bin/env python3
"""The library's public symbol version holds exactly what the installed headers declare.

Usage: public-symbols.py <clang++> <include dir> <libTandrel.so>

What a program including every installed header can name comes from clang's AST of such a
program (each declaration's mangled name); what the library offers under TANDREL_1 from its
dynamic symbol table. Every TANDREL_1 symbol must be a declaration of the installed headers (or
the type information of a class they define), and every declaration of theirs that has no body
there must be exported under TANDREL_1, or a client could not link it.
"""

import json
import os
import re
import subprocess
import sys
import tempfile

PUBLIC_VERSION = "TANDREL_1"
TYPE_DATA_PREFIXES = ("typeinfo for ", "typeinfo name for ", "vtable for ")


def fail(message):
    print(f"public-symbols: {message}", file=sys.stderr)
    sys.exit(1)


def ast_of_public_headers(cxx, include_dir):
    headers = sorted(f for f in os.listdir(include_dir) if f.endswith((".h", ".hpp")))
    # The system headers they include come precompiled: the dump then leaves out their
    # declarations, which are hundreds of megabytes of JSON and nothing of the library's.
    system = set()
    for h in headers:
        with open(os.path.join(include_dir, h)) as f:
            system.update(line.strip() for line in f if re.match(r"\s*#\s*include\s*<", line))
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "system.hpp"), "w") as f:
            f.write("".join(f"{line}\n" for line in sorted(system)))
        with open(os.path.join(work, "tu.cpp"), "w") as f:
            f.write("".join(f'#include "{h}"\n' for h in headers))
        pch = os.path.join(work, "system.pch")
        try:
            subprocess.run([cxx, "-std=c++20", "-x", "c++-header", os.path.join(work, "system.hpp"), "-o", pch], check=True,
                           capture_output=True, text=True)
            out = subprocess.run([cxx, "-std=c++20", "-include-pch", pch, "-fsyntax-only", "-Xclang", "-ast-dump=json", "-I",
                                  include_dir, os.path.join(work, "tu.cpp")], check=True, capture_output=True, text=True).stdout
        except subprocess.CalledProcessError as e:
            fail(f"the installed headers do not compile alone:\n{e.stderr}")
    return json.loads(out)


def declarations(ast, include_dir):
    """(every mangled name, mangled names of the public headers' bodiless declarations, class names)."""
    every, required, classes = set(), set(), set()
    include_dir = os.path.realpath(include_dir)
    current = [""]  # the dump names a location's file only where it changes

    def note_file(node):
        # In the order the dump prints them.
        for where in (node.get("loc", {}), node.get("range", {}).get("begin", {}), node.get("range", {}).get("end", {})):
            for loc in (where.get("spellingLoc", {}), where.get("expansionLoc", {}), where):
                if "file" in loc:
                    current[0] = loc["file"]

    def has_body(node):
        return any(child.get("kind") == "CompoundStmt" for child in node.get("inner", []))

    def walk(node, in_public, in_template=False):
        note_file(node)
        public = in_public or os.path.realpath(current[0]).startswith(include_dir + os.sep)
        kind = node.get("kind", "")
        if "mangledName" in node:
            name = node["mangledName"]
            every.add(name)
            bodiless = not (has_body(node) or node.get("isImplicit") or node.get("explicitlyDefaulted")
                            or node.get("explicitlyDeleted") or node.get("inline") or node.get("constexpr")
                            or "init" in node)
            # An instantiated member shows no body; its template has one in the header.
            if public and bodiless and not in_template and kind in ("FunctionDecl", "CXXMethodDecl", "CXXConstructorDecl",
                                                "CXXDestructorDecl", "VarDecl"):
                required.add(name)
        if kind in ("CXXRecordDecl", "ClassTemplateDecl") and public and node.get("name"):
            classes.add(node["name"])
        for child in node.get("inner", []):
            # Members of a class declared in a public header belong to it, wherever the dump
            # last named a file.
            walk(child, public and kind in ("CXXRecordDecl", "ClassTemplateSpecializationDecl", "LinkageSpecDecl"),
                 in_template or kind in ("ClassTemplateSpecializationDecl", "ClassTemplateDecl"))

    for node in ast.get("inner", []):
        walk(node, False)
    return every, required, classes


def canonical(symbol):
    """Constructor and destructor variants name one declaration."""
    return re.sub(r"(C|D)[0-2](?=E|I|$)", lambda m: m.group(1) + "1", symbol) if symbol.startswith("_Z") else symbol


def exported(library):
    out = subprocess.run(["nm", "-D", "--defined-only", "--with-symbol-versions", library], check=True,
                         capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) < 3:
            continue
        name, _, version = parts[2].partition("@")
        if version.lstrip("@") == PUBLIC_VERSION and name != PUBLIC_VERSION:
            names.add(name)
    return names


def demangled(symbols):
    symbols = sorted(symbols)
    out = subprocess.run(["c++filt"], input="\n".join(symbols), check=True, capture_output=True, text=True).stdout
    return dict(zip(symbols, out.splitlines()))


def main():
    if len(sys.argv) != 4:
        fail(__doc__.strip().splitlines()[2])
    cxx, include_dir, library = sys.argv[1:]
    every, required, classes = declarations(ast_of_public_headers(cxx, include_dir), include_dir)
    if not required:
        fail("found no declaration in the installed headers")
    public = exported(library)
    if not public:
        fail(f"the library exports nothing under {PUBLIC_VERSION}")
    names = demangled(public | required)
    declared = {canonical(s) for s in every}
    undeclared = []
    for symbol in sorted(public):
        if canonical(symbol) in declared:
            continue
        text = names[symbol]
        prefix = next((p for p in TYPE_DATA_PREFIXES if text.startswith(p)), None)
        if prefix and re.split(r"[<:]", text[len(prefix):])[0] in classes:
            continue
        # Special members the compiler declares for a public class (the dump shows them only
        # where a program uses them).
        special = re.match(r"(\w+)::(~?\w+|operator=)\(", text)
        if special and special.group(1) in classes and special.group(2) in (special.group(1), "~" + special.group(1),
                                                                            "operator="):
            continue
        undeclared.append(text)
    exported_canonical = {canonical(s) for s in public}
    unexported = sorted(names[s] for s in required if canonical(s) not in exported_canonical)
    if undeclared:
        print(f"{PUBLIC_VERSION} exports what no installed header declares:", *undeclared, sep="\n  ", file=sys.stderr)
    if unexported:
        print(f"installed headers declare what {PUBLIC_VERSION} does not export:", *unexported, sep="\n  ",
              file=sys.stderr)
    if undeclared or unexported:
        sys.exit(1)
    print(f"public-symbols: {len(public)} symbols, each declared; {len(required)} declarations, each exported")


if __name__ == "__main__":
    main()
