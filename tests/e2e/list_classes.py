"""Prints the test classes of the end-to-end suite, one "module.Class" a
line: each becomes a CTest entry of its own, so that `ctest -j` runs them
side by side. Read from the sources, without importing them, so that
configuring the build needs none of the modules the tests import.

A class counts when it, or a base class of the same module, has a method
named test_*; classes that only share helpers (E2ETest, LandingTest) have
none and are left out. With --check, unittest's own discovery is compared
with the list, so that no test goes unrun."""

import ast
import glob
import os
import sys


def classes(path):
    tree = ast.parse(open(path, encoding="utf-8").read(), path)
    bases, has_tests = {}, {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            bases[node.name] = [b.id for b in node.bases if isinstance(b, ast.Name)]
            has_tests[node.name] = any(
                isinstance(item, ast.FunctionDef) and item.name.startswith("test_")
                for item in node.body)

    def tested(name, seen=()):
        if has_tests.get(name):
            return True
        return any(tested(b, seen + (name,)) for b in bases.get(name, ()) if b not in seen)

    return [name for name in bases if tested(name)]


def listed(here):
    out = []
    for path in sorted(glob.glob(os.path.join(here, "test_*.py"))):
        module = os.path.splitext(os.path.basename(path))[0]
        out += ["%s.%s" % (module, name) for name in classes(path)]
    return out


def check(here):
    """Fails when unittest would find a test in a class not listed: a test
    that no CTest entry runs."""
    import unittest
    sys.path.insert(0, here)

    def cases(suite):
        for test in suite:
            if isinstance(test, unittest.TestSuite):
                yield from cases(test)
            else:
                yield test

    found = {"%s.%s" % (type(t).__module__, type(t).__name__)
             for t in cases(unittest.defaultTestLoader.discover(here, "test_*.py"))}
    missing = sorted(found - set(listed(here)))
    if missing:
        print("test classes that no entry runs (or that fail to import): %s" % missing)
        return 1
    print("%d classes, each an entry of its own" % len(found))
    return 0


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    if sys.argv[1:] == ["--check"]:
        return check(here)
    for name in listed(here):
        print(name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
