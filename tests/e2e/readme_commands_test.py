"""README's commands as a newcomer meets them. The run command builds the host with its modules and
nothing the run does not use (no test, benchmark or tool beside the packer of the web UI), with at
most JOBS parallel jobs. The test command reports a test file that ran none of its cases as
skipped, not passed, and lists why; where the kernel refuses namespaces (a chroot, most
containers) that is what the remote-access tests do, and under CI, where namespaces are allowed,
such a skip fails; its ThreadSanitizer pass starts in a checkout whose path holds a space. The fuzz
command shows why its build failed and takes only a running time that ends. `qvn_sign package`
prints the payload, writes the zip where asked, and names the field a plugin.json lacks and the
cause of a zip it cannot write."""
import base64
import hashlib
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
from unittest import mock

import host_harness
from host_harness import BUILD, SIGNER, without_user_namespaces

SOURCE = os.environ["QV_SOURCE_DIR"]
# A test file whose one case needs network namespaces.
NAMESPACE_TEST = "e2e.remote_lan_test"


def script(name):
    return os.path.join(SOURCE, "scripts", name)


def thread_sanitizer_probe(folder):
    """A program under ThreadSanitizer that does nothing: it refuses to start (exit 66) with
    options the runtime cannot read or a suppressions file it cannot find."""
    probe = os.path.join(folder, "tsan-probe")
    with open(probe + ".c", "w") as f:
        f.write("int main(void) { return 0; }\n")
    subprocess.run(["gcc", "-fsanitize=thread", probe + ".c", "-o", probe], check=True, timeout=60)
    return probe


class ScriptCheckout:
    """A copy of some of scripts/ in a folder of its own (with a space in its path, which README
    allows), run with stand-ins for the package query (everything installed) and for cmake, which
    records how it was called and then does what the case gives it (cmake_body, shell)."""

    def __init__(self, test, names, cmake_body=""):
        self.root = tempfile.mkdtemp(prefix="qv-scripts-")
        test.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.checkout = os.path.join(self.root, "a checkout")
        os.makedirs(os.path.join(self.checkout, "scripts"))
        for name in names:
            shutil.copy2(script(name), os.path.join(self.checkout, "scripts"))
        self.stand_ins = os.path.join(self.root, "stand-ins")
        os.makedirs(self.stand_ins)
        self.calls = os.path.join(self.root, "calls")
        self.program(os.path.join(self.stand_ins, "dpkg-query"), "printf 'install ok installed'")
        self.program(os.path.join(self.stand_ins, "cmake"), 'echo "cmake $*" >> "%s"\n%s' % (self.calls, cmake_body))

    @staticmethod
    def program(path, body):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body + "\n")
        os.chmod(path, 0o755)

    def stub(self, name):
        """A do-nothing stand-in for scripts/<name>, one the case does not look into."""
        self.program(os.path.join(self.checkout, "scripts", name), "")

    def run(self, name, *args, jobs="3"):
        env = dict(os.environ, PATH=self.stand_ins + ":" + os.environ["PATH"], JOBS=jobs)
        return subprocess.run([os.path.join(self.checkout, "scripts", name), *args], env=env, cwd=self.root,
                              capture_output=True, text=True, timeout=60)

    def recorded(self):
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as f:
            return f.read().splitlines()


class RunCommand(unittest.TestCase):
    def test_the_run_builds_only_the_host_with_its_modules(self):
        place = ScriptCheckout(self, ("run", "deps", "build"))
        # The built host, a stand-in that records its run.
        place.program(os.path.join(place.checkout, "build", "release", "quorvane"),
                      'echo "host ran" >> "%s"' % place.calls)
        result = place.run("run")
        self.assertEqual(result.returncode, 0, result.stderr)
        configure, build, ran = place.recorded()
        self.assertTrue(configure.startswith("cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo"),
                        configure)
        self.assertEqual(build, "cmake --build build/release -j 3 --target quorvane")
        self.assertEqual(ran, "host ran")

        # What building that target takes in a configured tree, from nothing: every program it
        # links is the host or the packer of its web UI, and every module is among the rest.
        def linked(target):
            commands = subprocess.run(["ninja", "-C", BUILD, "-t", "commands", target], capture_output=True,
                                      text=True, check=True).stdout
            return {out for out in re.findall(r" -o (\S+) ", commands) if not out.endswith(".o")}
        host_build = linked("quorvane")
        modules = {os.path.basename(m) for m in os.listdir(BUILD) if m.endswith(".so")}
        self.assertTrue(modules)
        self.assertEqual(host_build, {"quorvane", "tools/qvn_pack/qvn_pack"} | modules)
        # The whole build, as the test command builds it, links the test programs as well.
        self.assertIn("tests/qv_tests_base", linked("all"))


class TestCommand(unittest.TestCase):
    def test_the_thread_checked_pass_reads_its_options_in_a_checkout_with_a_space(self):
        place = ScriptCheckout(self, ("test", "deps"))
        for name in ("check_layers", "build", "fuzz", "list_skipped"):
            place.stub(name)
        for folder in ("tests", "build/release", "build/asan"):
            os.makedirs(os.path.join(place.checkout, folder))
        shutil.copy2(os.path.join(SOURCE, "tests", "tsan.supp"), os.path.join(place.checkout, "tests"))
        # The stand-in ctest runs the probe in the pass that sets the options.
        place.program(os.path.join(place.stand_ins, "ctest"),
                      '[ -z "$TSAN_OPTIONS" ] || exec "%s"' % thread_sanitizer_probe(place.root))
        result = place.run("test")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("all tests passed", result.stdout)


    def test_the_disk_faults_of_whole_program_tests_reach_a_build_whose_path_holds_a_space(self):
        root = tempfile.mkdtemp(prefix="qv-spaced-build-")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        spaced = os.path.join(root, "a build")
        os.symlink(BUILD, spaced)
        target = os.path.join(root, "written")
        with mock.patch.object(host_harness, "BUILD", spaced):
            env = dict(os.environ, **host_harness.fault_env(["open"], path=target))
        result = subprocess.run(["/bin/sh", "-c", 'echo x > "$0"', target], env=env, capture_output=True,
                                text=True, timeout=60)
        self.assertNotEqual(result.returncode, 0, result.stderr)
        self.assertIn("No space left on device", result.stderr)


    def test_the_thread_reports_of_a_host_go_to_a_temporary_folder_whose_path_holds_a_space(self):
        root = tempfile.mkdtemp(prefix="qv-spaced-tmp-")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        spaced = os.path.join(root, "a tmp")
        os.makedirs(spaced)
        with mock.patch.object(host_harness, "THREAD_SANITIZER", True), mock.patch.object(tempfile, "tempdir", spaced):
            host = host_harness.Host()
        self.addCleanup(host.remove)
        result = subprocess.run([thread_sanitizer_probe(root)], env=host.env, capture_output=True, text=True,
                                timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)


class FuzzCommand(unittest.TestCase):
    def test_a_failed_build_shows_what_the_compiler_said(self):
        # ninja prints a failed step and the compiler's words on stdout.
        place = ScriptCheckout(self, ("fuzz", "deps"), cmake_body='[ "$1" = --build ] || exit 0\n'
                                                              'echo "FAILED: fuzz/tokens_fuzz.cpp.o"\n'
                                                              'echo "tokens_fuzz.cpp:3:1: error: an example"\n'
                                                              'exit 1')
        result = place.run("fuzz", "1")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("tokens_fuzz.cpp:3:1: error: an example", result.stdout)
        self.assertIn("fuzz: the build of the fuzz targets failed", result.stderr)

    def test_seconds_is_a_whole_number_above_zero(self):
        # libFuzzer reads 0, or a text that is not a number, as "no time limit": the run would not end.
        for seconds in ("0", "abc", "-5", "1.5", "20s"):
            with self.subTest(seconds=seconds):
                place = ScriptCheckout(self, ("fuzz", "deps"))
                result = place.run("fuzz", seconds)
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                self.assertIn("usage: scripts/fuzz [SECONDS]", result.stderr)
                self.assertEqual(place.recorded(), [])


class SkippedTests(unittest.TestCase):
    """A namespace test run by ctest where the kernel refuses user namespaces: ctest is given the
    test exactly as this build registered it, in a test folder of its own."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qv-skips-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.place = without_user_namespaces(self, self.root)
        with open(os.path.join(BUILD, "tests", "CTestTestfile.cmake")) as f:
            registration = [line for line in f if line.startswith(("add_test([=[%s]=] " % NAMESPACE_TEST,
                                                                    "set_tests_properties([=[%s]=] " % NAMESPACE_TEST))]
        self.assertEqual(len(registration), 2, registration)
        self.tests = os.path.join(self.root, "tests")
        os.makedirs(self.tests)
        with open(os.path.join(self.tests, "CTestTestfile.cmake"), "w") as f:
            f.writelines(registration)

    def ctest(self, ci):
        env = dict(os.environ)
        env.pop("CI", None)
        if ci:
            env["CI"] = "true"
        report = os.path.join(self.root, "report.xml")
        result = subprocess.run(list(self.place) + ["ctest", "--test-dir", self.tests, "--output-on-failure",
                                                    "--output-junit", report],
                                env=env, cwd=self.root, capture_output=True, text=True, timeout=120)
        return result, report

    def test_a_test_that_ran_none_of_its_cases_is_reported_skipped_with_its_reason(self):
        result, report = self.ctest(ci=False)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertRegex(result.stdout, r"%s \.+\*\*\*Skipped" % re.escape(NAMESPACE_TEST))
        self.assertIn("%s (Skipped)" % NAMESPACE_TEST, result.stdout)
        listed = subprocess.run([script("list_skipped"), "release=" + report], capture_output=True, text=True,
                                check=True).stdout
        self.assertRegex(listed, r"^Skipped, and why:\n  release: %s \(skipped\): RemoteLan\.\w+: "
                                 r"network namespaces are not allowed here: unshare: .*Operation not permitted\n$"
                         % re.escape(NAMESPACE_TEST))

    def test_under_ci_a_test_that_wants_namespaces_fails(self):
        result, _ = self.ctest(ci=True)
        self.assertNotEqual(result.returncode, 0, result.stdout)
        self.assertIn("%s (Failed)" % NAMESPACE_TEST, result.stdout)
        self.assertIn("network namespaces are not allowed here", result.stdout)
        self.assertIn("under CI=true the machine must allow namespaces", result.stdout)


class PackageSigner(unittest.TestCase):
    MANIFEST = {"id": "demo.plugin", "name": "Demo", "version": "1.0.0", "minAppVersion": "1.0.0",
                "runtime": "native", "entry": "bin/tool", "sandbox": "process", "extensions": [".csv"],
                "capabilities": ["decode"]}

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="qv-sign-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.package = os.path.join(self.folder, "package")
        os.makedirs(os.path.join(self.package, "bin"))
        with open(os.path.join(self.package, "bin", "tool"), "w") as f:
            f.write("#!/bin/sh\n")

    def write_manifest(self, manifest):
        with open(os.path.join(self.package, "plugin.json"), "w") as f:
            json.dump(manifest, f)

    def sign(self, *out):
        return subprocess.run([SIGNER, "package", self.package, *out], capture_output=True, text=True, timeout=60)

    def test_an_incomplete_manifest_is_refused_naming_the_field(self):
        # (what is done to the manifest, what qvn_sign says)
        cases = [
            ({"entry": None}, 'missing manifest field "entry"'),
            ({"id": None}, 'missing manifest field "id"'),
            ({"name": 5}, 'invalid manifest field "name"'),
            ({"capabilities": None}, 'invalid manifest array "capabilities"'),
            ({"extensions": [1]}, 'invalid manifest array "extensions"'),
        ]
        for change, said in cases:
            with self.subTest(said=said):
                self.write_manifest({k: v for k, v in dict(self.MANIFEST, **change).items() if v is not None})
                result = self.sign()
                self.assertEqual((result.returncode, result.stdout), (2, ""), result.stderr)
                self.assertEqual(result.stderr, "qvn_sign: plugin.json is not a valid manifest: %s\n" % said)

    def test_both_forms_print_the_payload_and_the_second_writes_its_zip(self):
        self.write_manifest(self.MANIFEST)
        printed = self.sign()
        self.assertEqual(printed.returncode, 0, printed.stderr)
        payload = json.loads(printed.stdout)
        self.assertEqual(sorted(payload), ["packageSha256", "pluginId", "signedManifest", "version", "zipBase64"])
        self.assertEqual(payload["signedManifest"]["sha256"], payload["packageSha256"])

        out = os.path.join(self.folder, "demo.zip")
        written = self.sign(out)
        self.assertEqual(written.returncode, 0, written.stderr)
        payload = json.loads(written.stdout)
        with open(out, "rb") as f:
            zipped = f.read()
        self.assertEqual(base64.b64decode(payload["zipBase64"]), zipped)
        self.assertEqual(hashlib.sha256(zipped).hexdigest(), payload["packageSha256"])

    def test_a_zip_that_cannot_be_written_is_refused_naming_the_cause(self):
        self.write_manifest(self.MANIFEST)
        # (where OUT.zip goes, the cause named); /dev/full fails only when the written bytes are flushed.
        cases = [(os.path.join(self.folder, "no-such-folder", "demo.zip"), "No such file or directory"),
                 ("/dev/full", "No space left on device")]
        for out, cause in cases:
            with self.subTest(cause=cause):
                result = self.sign(out)
                self.assertEqual((result.returncode, result.stdout), (2, ""), result.stderr)
                self.assertEqual(result.stderr, "qvn_sign: cannot write %s: %s\n" % (out, cause))


if __name__ == "__main__":
    unittest.main(verbosity=2)
