"""The Python client's control path on Windows (the service manager through
advapi32), run here with the Windows calls faked: which calls it makes, with
what arguments, and that every handle it opened is closed whatever fails."""
from __future__ import annotations

import ctypes
import unittest
from typing import Any, List, Optional, Tuple
from unittest import mock

from kestrane_client import ControlError, Service


class FakeAdvapi:
    """advapi32 as the control path uses it; `fail` names the call that
    fails, with the last error it leaves."""

    def __init__(self, fail: Optional[Tuple[str, int]] = None) -> None:
        self.fail = fail
        self.calls: List[Tuple[Any, ...]] = []
        self.last_error = 0

    def _call(self, name: str, result: Any, *args: Any) -> Any:
        self.calls.append((name,) + tuple(a.value if hasattr(a, "value") and not isinstance(a, int) else a
                                          for a in args))
        if self.fail and self.fail[0] == name:
            self.last_error = self.fail[1]
            return 0 if name == "ControlService" else None
        return result

    def __getattr__(self, name: str) -> Any:
        fakes = {
            "OpenSCManagerW": lambda *a: self._call(name, 0x10, *a),
            "OpenServiceW": lambda *a: self._call(name, 0x20, *a),
            "ControlService": lambda service, code, status: self._call(name, 1, service, code),
            "CloseServiceHandle": lambda *a: self._call(name, 1, *a),
        }
        if name not in fakes:
            raise AttributeError(name)
        function = mock.Mock(side_effect=fakes[name])
        object.__setattr__(self, name, function)
        return function


CASES = [
    ("every call succeeds", None, None,
     [("OpenSCManagerW", None, None, 0x0001), ("OpenServiceW", 0x10, "KestraneService", 0x0100),
      ("ControlService", 0x20, 130), ("CloseServiceHandle", 0x20), ("CloseServiceHandle", 0x10)]),
    ("the manager refuses", ("OpenSCManagerW", 5), 5,
     [("OpenSCManagerW", None, None, 0x0001)]),
    ("no such service", ("OpenServiceW", 1060), 1060,
     [("OpenSCManagerW", None, None, 0x0001), ("OpenServiceW", 0x10, "KestraneService", 0x0100),
      ("CloseServiceHandle", 0x10)]),
    ("the service does not take the code", ("ControlService", 1052), 1052,
     [("OpenSCManagerW", None, None, 0x0001), ("OpenServiceW", 0x10, "KestraneService", 0x0100),
      ("ControlService", 0x20, 130), ("CloseServiceHandle", 0x20), ("CloseServiceHandle", 0x10)]),
]


class TheWindowsControlPath(unittest.TestCase):
    def test_opens_the_service_for_user_controls_sends_the_code_and_closes_what_it_opened(self) -> None:
        for what, fail, error, calls in CASES:
            with self.subTest(what):
                fake = FakeAdvapi(fail)
                with mock.patch("sys.platform", "win32"), \
                        mock.patch.object(ctypes, "WinDLL", create=True, return_value=fake) as load, \
                        mock.patch.object(ctypes, "get_last_error", create=True, side_effect=lambda: fake.last_error):
                    service = Service()
                    if error is None:
                        service.control(130)
                    else:
                        with self.assertRaises(ControlError) as raised:
                            service.control(130)
                        self.assertEqual(raised.exception.code, error)
                load.assert_called_once_with("advapi32", use_last_error=True)
                self.assertEqual(fake.calls, calls)


if __name__ == "__main__":
    unittest.main()
