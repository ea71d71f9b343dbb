"""The built server answers the wire corpus byte for byte as recorded.

tests/wire/requests holds a few thousand request lines (tests/wire/generate.py
writes them); tests/wire/recordings holds what the server answered to them
over stdio (the default wire, the standard profile's legacy and current eras:
standard output, the standard error report and the exit status of every
session) and over HTTP (status, the headers that matter, body). This test
plays them again against a fresh runtime on the real store, provisioned as
tests/wire/record.py provisions it, and reports the first case whose bytes
differ. Re-record with tests/wire/record.py only when a change of the wire is
meant.
"""
import json
import pathlib
import sys
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "wire"))
import wirelib  # noqa: E402

SHOWN = 400  # characters of a differing answer shown around the first difference


def excerpt(value, at):
    start = max(0, at - SHOWN // 2)
    return ("..." if start else "") + value[start:start + SHOWN] + ("..." if start + SHOWN < len(value) else "")


def first_difference(expected, actual):
    """Where two JSON-dumped values first differ, both shown around it."""
    at = next((i for i, (a, b) in enumerate(zip(expected, actual)) if a != b), min(len(expected), len(actual)))
    return f"first difference at character {at}\n  recorded: {excerpt(expected, at)}\n  now:      {excerpt(actual, at)}"


class WireCorpus(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.runtime = wirelib.Runtime().__enter__()
        cls.addClassCleanup(cls.runtime.__exit__, None, None, None)
        cls.requests = {name: {(c["session"], c["case"]): c["line"] for c in wirelib.load_requests(name)}
                        for name in ("base", "current")}

    def recorded(self, name):
        path = wirelib.recording_path(name)
        self.assertTrue(path.exists(), f"{path} is missing: run tests/wire/record.py")
        return wirelib.read_gzip_json(path)

    def request_line(self, request_name, session, case):
        line = self.requests[request_name].get((session, case))
        return repr(line[:300]) + (f" ... ({len(line)} bytes)" if len(line) > 300 else "") if line else "?"

    def compare_stdio(self, name, request_name, env):
        expected = self.recorded(name)
        actual = self.runtime.play_stdio(request_name, env)
        self.assertEqual([s["session"] for s in actual], [s["session"] for s in expected],
                         f"{name}: the sessions differ from the recording: re-record after changing the corpus")
        for want, got in zip(expected, actual):
            where = f"{name}, session {want['session']!r}"
            for want_answer, got_answer in zip(want["answers"], got["answers"]):
                if want_answer != got_answer:
                    self.fail(f"{where}, case {want_answer['case']!r}\n  request: "
                              f"{self.request_line(request_name, want['session'], want_answer['case'])}\n"
                              + first_difference(json.dumps(want_answer["out"], ensure_ascii=False),
                                                 json.dumps(got_answer["out"], ensure_ascii=False)))
            for field in ("rest", "stderr", "status"):
                if want[field] != got[field]:
                    self.fail(f"{where}: {field} differs\n" + first_difference(
                        json.dumps(want[field], ensure_ascii=False), json.dumps(got[field], ensure_ascii=False)))
            self.assertEqual(want, got, where)

    def compare_http(self, name, request_name):
        expected = self.recorded(name)
        actual = self.runtime.play_http(request_name)
        self.assertEqual(len(actual), len(expected), f"{name}: the corpus differs from the recording: re-record")
        for want, got in zip(expected, actual):
            if want != got:
                self.fail(f"{name}, session {want['session']!r}, case {want['case']!r}\n  request: "
                          f"{self.request_line(request_name, want['session'], want['case'])}\n"
                          + first_difference(json.dumps(want, ensure_ascii=False, sort_keys=True),
                                             json.dumps(got, ensure_ascii=False, sort_keys=True)))

    def test_stdio_default_wire(self):
        self.compare_stdio(*wirelib.STDIO_RUNS[0])

    def test_stdio_standard_profile_legacy_era(self):
        self.compare_stdio(*wirelib.STDIO_RUNS[1])

    def test_stdio_standard_profile_current_era(self):
        self.compare_stdio(*wirelib.STDIO_RUNS[2])

    def test_http_legacy_era(self):
        self.compare_http(*wirelib.HTTP_RUNS[0])

    def test_http_current_era(self):
        self.compare_http(*wirelib.HTTP_RUNS[1])


if __name__ == "__main__":
    unittest.main()
