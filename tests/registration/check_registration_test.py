"""The registration check on small ctest listings (python3 -m unittest)."""

import unittest

from check_registration import problems, read_declared

DECLARED = read_declared(
    "/b/test_install\t600\tinstall;tmux\t\t\n"
    "/b/test_e2e\t300\te2e\tdesktop;sound\t\n"
    "/b/test_small\t120\tunit\t\t2\n")


def test(name, program, **props):
    return {"name": name, "command": [program, f"--gtest_filter={name}"],
            "properties": [{"name": k, "value": v} for k, v in props.items()]}


class ProblemsTest(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("as declared", [
                test("Package.Deb", "/b/test_install", TIMEOUT=600.0, LABELS=["install", "tmux"], COST=60.0),
                test("E2e.Dictates", "/b/test_e2e", TIMEOUT=300.0, LABELS=["e2e"], RESOURCE_LOCK=["sound", "desktop"]),
                test("Small.Case", "/b/test_small", TIMEOUT=120.0, LABELS=["unit"], PROCESSORS=2),
                test("area_graph", "/usr/bin/cmake", TIMEOUT=120.0, LABELS=["unit"]),
            ], []),
            # Two labels passed as one list value: ctest got LABELS install,
            # and the rest as pairs of its own, the time limit among them.
            ("a list value took the time limit with it", [
                test("Package.Deb", "/b/test_install", LABELS=["install"]),
            ], ["Package.Deb: no time limit", "Package.Deb: TIMEOUT is 0.0, declared 600.0",
                "Package.Deb: LABELS is ['install'], declared ['install', 'tmux']"]),
            ("a lock lost", [
                test("E2e.Dictates", "/b/test_e2e", TIMEOUT=300.0, LABELS=["e2e"], RESOURCE_LOCK=["desktop"]),
            ], ["E2e.Dictates: RESOURCE_LOCK is ['desktop'], declared ['desktop', 'sound']"]),
            ("processors lost", [
                test("Small.Case", "/b/test_small", TIMEOUT=120.0, LABELS=["unit"]),
            ], ["Small.Case: PROCESSORS is 1, declared 2"]),
            ("a test of its own added without a limit", [
                test("area_graph", "/usr/bin/cmake", LABELS=["unit"]),
            ], ["area_graph: no time limit"]),
            ("a limit of zero is none", [
                test("area_graph", "/usr/bin/cmake", TIMEOUT=0.0),
            ], ["area_graph: no time limit"]),
        ]
        for what, tests, expected in cases:
            with self.subTest(what):
                found = problems({"tests": tests}, DECLARED)
                self.assertEqual(len(found), len(expected), found)
                for line, start in zip(found, expected):
                    self.assertTrue(line.startswith(start), f"{line!r} does not start with {start!r}")


if __name__ == "__main__":
    unittest.main()
