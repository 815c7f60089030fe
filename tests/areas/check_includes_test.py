"""The include check finds each kind of wrong declaration in a planted tree."""

import tempfile
import unittest
from pathlib import Path

from check_includes import check


class CheckIncludes(unittest.TestCase):
    def setUp(self):
        self.fresh_tree()

    def fresh_tree(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.root = Path(tmp.name)

    def write(self, path, *includes):
        f = self.root / path
        f.parent.mkdir(parents=True, exist_ok=True)
        f.write_text("".join(f"#include {i}\n" for i in includes) + "int x;\n")

    def areas(self, **declared):
        """name=[deps] or name=([deps], [subfolders]); names use '__' for '/'."""
        out = {}
        for key, spec in declared.items():
            name = key.replace("__", "/")
            deps, subs = spec if isinstance(spec, tuple) else (spec, [])
            base = self.root / "src" / name
            out[name] = ([base] + [base / s for s in subs], deps)
        return out

    def problems(self, **declared):
        return check(self.areas(**declared), self.root / "libs")

    def test_a_consistent_tree_passes(self):
        self.write("src/util/a.hpp", "<string>")
        self.write("src/config/a.cpp", '"config/a.hpp"', '"util/a.hpp"', '"parlox/version.hpp"')
        self.write("src/config/setup/s.cpp", '"config/a.hpp"')
        self.write("src/daemon/commands/c.cpp", '"config/setup/s.hpp"', '"daemon/d.hpp"')
        self.write("libs/toml/src/p.cpp", '"tomldoc/p.hpp"', '"../include/tomldoc/p.hpp"')
        self.assertEqual(
            self.problems(util=[], config=["util"], config__setup=["config"], daemon=(["config/setup"], ["commands"])),
            [])

    def test_each_wrong_declaration_is_named(self):
        cases = [
            ("undeclared include",
             lambda: self.write("src/config/a.cpp", '"util/a.hpp"', '"log/log.hpp"'),
             dict(util=[], log=[], config=["util"]),
             'includes "log/log.hpp" but area config does not declare log'),
            ("undeclared include in a sub-folder",
             lambda: self.write("src/daemon/commands/c.cpp", '"util/a.hpp"'),
             dict(util=[], daemon=([], ["commands"])),
             "area daemon does not declare util"),
            ("a nested area is not its parent",
             lambda: self.write("src/daemon/d.cpp", '"config/setup/s.hpp"'),
             dict(config=[], config__setup=[], daemon=["config"]),
             "does not declare config/setup"),
            ("declared but unused",
             lambda: self.write("src/config/a.cpp", '"util/a.hpp"'),
             dict(util=[], log=[], config=["util", "log"]),
             "area config declares log in DEPS but includes nothing of it"),
            ("lib includes an area",
             lambda: self.write("libs/toml/src/p.cpp", "<util/utf8.hpp>"),
             dict(util=[]),
             'includes "util/utf8.hpp"; libs/ depend on nothing in src/'),
            ("lib reaches into src by a relative path",
             lambda: (self.write("src/util/u.hpp"), self.write("libs/toml/src/p.cpp", '"../../../src/util/u.hpp"')),
             dict(util=[]),
             "libs/ depend on nothing in src/"),
        ]
        for name, plant, declared, expected in cases:
            with self.subTest(name):
                self.fresh_tree()
                plant()
                found = self.problems(**declared)
                self.assertTrue(any(expected in p for p in found), found)


if __name__ == "__main__":
    unittest.main()
