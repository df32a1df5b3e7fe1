"""The system's fixed texts as the page receives them from the real host: refused plugin starts and
decodes ("launch spec invalid: ..." and the code the classifier gives it), and the update store's
requests when the data folder cannot be resolved (the bare texts; the cause goes to the log). Each
text is written out here as the system fixes it, not taken from the code."""
import json
import os
import subprocess
import unittest

from host_harness import SIGNER, page_requests, start_with_page

INVALID = "launch spec invalid: "


def signed_package(folder, manifest):
    """The "stagePluginPackage" payload of a package holding bin/tool, x.py and plugin.json."""
    os.makedirs(os.path.join(folder, "bin"))
    for name, text in (("bin/tool", "#!/bin/sh\nexit 0\n"), ("x.py", "print(1)\n")):
        with open(os.path.join(folder, name), "w") as f:
            f.write(text)
    base = {"id": "texts.plugin", "name": "Texts", "version": "1.0.0", "minAppVersion": "1.0.0",
            "runtime": "native", "sandbox": "process", "extensions": [".csv"],
            "capabilities": ["decode", "realtime"]}
    with open(os.path.join(folder, "plugin.json"), "w") as f:
        json.dump(dict(base, **manifest), f)
    out = subprocess.run([SIGNER, "package", folder], check=True, capture_output=True, timeout=60)
    return json.loads(out.stdout)


class LaunchRefusals(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host, cls.port, values = start_with_page("qv-texts-")
        cls.token = values[0]

    @classmethod
    def tearDownClass(cls):
        code = cls.host.remove()
        assert code == 0, "host exit code %r" % code

    def test_refused_starts_and_decodes_answer_the_fixed_texts(self):
        hint_refusals = [
            ({"cwd": "x"}, INVALID + "launch hint contains an unsupported field"),
            ({"script": 1}, INVALID + "executable/interpreter/kind/script/transport/legacy hint must be strings"),
            ({"legacySystemInterpreter": "node"}, INVALID + "legacy interpreter must be python"),
        ]
        cases = [("startRealtimePlugin", {"launch": launch}, {"error": text}) for launch, text in hint_refusals]
        # A decode answers the same texts, with the code the classifier gives every one of them.
        cases += [("decodeTelemetryPlugin", {"pluginId": "p", "launch": launch},
                   {"data": {"ok": False, "fallback": True, "error": text, "code": "launch_spec_invalid"}})
                  for launch, text in hint_refusals]
        cases.append(("startRealtimePlugin", {"capability": "realtime", "launch": {}},
                      {"error": INVALID + "pluginId or capability is missing"}))
        replies = page_requests(self.port, self.token, [(type_, payload) for type_, payload, _ in cases])
        for n, (type_, payload, reply) in enumerate(cases):
            self.assertEqual(replies[n], dict(reply, id=n), (type_, payload))
        self.assertIn(b"[plugin] launch rejected: " + INVALID.encode() + b"pluginId or capability is missing\n",
                      self.host.read_log())

    def test_a_signed_launch_that_cannot_be_used_answers_the_fixed_texts(self):
        # (what the signed manifest says, what is asked of it, what the page is answered)
        cases = [
            ({"entry": "bin/tool", "launch": {"linux": {"decode": {"executable": "bin/tool"}}}}, "realtime",
             INVALID + "signed launch does not declare this platform/capability"),
            ({"entry": "bin/tool", "launch": {"linux": {"realtime": {"executable": "bin/tool", "cwd": "bin"}}}},
             "realtime", INVALID + "signed launch contains an unsupported field"),
            ({"entry": "x.py", "platforms": ["linux"]}, "realtime",
             INVALID + "system Python inference requires a historical manifest without platforms"),
        ]
        for n, (manifest, capability, error) in enumerate(cases):
            with self.subTest(manifest=manifest):
                stage = signed_package(os.path.join(self.host.root, "package-%d" % n), manifest)
                start = {"pluginId": "texts.plugin", "packageSha256": stage["packageSha256"],
                         "capability": capability, "launch": {}}
                replies = page_requests(self.port, self.token, [("stagePluginPackage", stage),
                                                                ("startRealtimePlugin", start)])
                self.assertEqual(replies, [{"id": 0, "data": {"ok": True, "pluginId": "texts.plugin"}},
                                           {"id": 1, "error": error}])


class UpdateStoreWithoutDataFolder(unittest.TestCase):
    """Neither $XDG_DATA_HOME nor $HOME names a folder: the update store's requests answer their
    fixed texts, and the log says which folder could not be resolved, in the terms the user sets
    it with."""

    def test_update_requests_answer_the_fixed_texts(self):
        def prepare(host):
            host.env["HOME"] = "home"  # relative: not a place the host may write to
            host.env.pop("XDG_DATA_HOME")
            host.env["QVN_WEBVIEW_DATA"] = os.path.join(host.root, "webview")
        host, port, values = start_with_page("qv-no-data-", prepare=prepare)
        try:
            replies = page_requests(port, values[0], [("finalizeOtaUpdate", {"sha256": "00" * 32, "version": "2"}),
                                                      ("getOtaStagingPath", {})])
            self.assertEqual(replies, [{"id": 0, "error": "could not resolve %LOCALAPPDATA%"},
                                       {"id": 1, "error": "could not resolve OTA staging path"}])
            self.assertIn(b"[ota] getOtaStagingPath: could not resolve the data folder ($XDG_DATA_HOME, else "
                          b"$HOME/.local/share): neither is set to an absolute path\n", host.read_log())
        finally:
            code = host.remove()
        self.assertEqual(code, 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
