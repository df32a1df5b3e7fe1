"""The plugin package store when a staging is cut off: the host killed at named steps and at random
moments while it stages a package, writes, renames and flushes that fail, and a full file system.
After every restart each version that "versions.json" lists launches at the first try, what the
page was told is installed is still there, nothing an interrupted staging left stays, and a failure
names the disk's cause. A change that cannot be undone keeps everything until it can be, what a
power loss may keep of a cut-off staging costs no installed version, and a plugin folder that is a
link is never changed through."""
import asyncio
import hashlib
import json
import os
import random
import shutil
import signal
import subprocess
import tempfile
import unittest

import websockets

from host_harness import APP_ORIGIN, Host, fault_env, free_port, read_page, wait_for
from plugin_process_test import TEST_PLUGIN, Page, sign

PLUGIN = "com.test.store"
HELLO = b"[webview console][log] bridge hello answered"


class Package:
    """A signed package of the test plugin: a version and a variant of its content."""

    def __init__(self, scratch, version, variant, filler_bytes=256 * 1024):
        folder = os.path.join(scratch, "%s-%s" % (version, variant))
        os.makedirs(os.path.join(folder, "bin"))
        os.makedirs(os.path.join(folder, "data"))
        shutil.copy2(TEST_PLUGIN, os.path.join(folder, "bin", "plugin"))
        for n in range(12):
            with open(os.path.join(folder, "data", "part%d.txt" % n), "w") as f:
                f.write("%s %s %d\n" % (version, variant, n))
        with open(os.path.join(folder, "data", "filler.bin"), "wb") as f:
            f.write(random.Random(variant).randbytes(filler_bytes))
        manifest = {"id": PLUGIN, "name": "Store test plugin", "version": version, "minAppVersion": "0.0.0",
                    "runtime": "native", "entry": "bin/plugin", "sandbox": "process", "extensions": [],
                    "capabilities": ["realtime"], "platforms": ["linux"],
                    "launch": {"linux": {"realtime": {"executable": "bin/plugin", "transport": "stdio"}}}}
        with open(os.path.join(folder, "plugin.json"), "w") as f:
            json.dump(manifest, f)
        self.version = version
        self.name = "%s-%s" % (version, variant)
        self.payload = json.loads(sign("package", folder))
        self.sha = self.payload["packageSha256"]


class Run:
    """One start of the host: its bridge port and what its page was given."""

    def __init__(self, port, token, installation_id, session_handle):
        self.port, self.token = port, token
        self.installation_id, self.session_handle = installation_id, session_handle

    def connect(self):
        return websockets.connect("ws://127.0.0.1:%d/?token=%s" % (self.port, self.token), origin=APP_ORIGIN,
                                  max_size=None, open_timeout=10, ping_interval=None)


class StoreHost:
    """One data folder that the host is started on again and again; every run's log is kept."""

    def __init__(self):
        self.debug_port = free_port()
        self.host = Host(prefix="qv-store-", QVN_WEBVIEW_DEBUG_PORT=str(self.debug_port))
        self.base_env = dict(self.host.env)
        self.logs = []
        self.root = os.path.join(self.host.root, "data", "Quorvane", "plugins")
        self.folder = os.path.join(self.root, PLUGIN)

    def boot(self, **extra_env):
        """Starts the host; its Run once the page said hello, or None when it ended before."""
        self.host.env = dict(self.base_env, **extra_env)
        if os.path.exists(self.host.log):
            os.remove(self.host.log)
        self.host.start()
        wait_for(lambda: HELLO in self.host.read_log() or self.host.proc.poll() is not None, 60)
        if self.host.proc.poll() is not None:
            self.end()
            return None
        port = self.host.bridge_port()
        token, installation_id, session_handle, _ = asyncio.run(read_page(self.debug_port))
        return Run(port, token, installation_id, session_handle)

    def end(self):
        code = self.host.stop()
        self.logs.append(self.host.read_log())
        return code

    def state(self):
        """[(version, sha256 of its stored zip)] in the order "versions.json" lists them."""
        try:
            with open(os.path.join(self.folder, "versions.json")) as f:
                versions = json.load(f)
        except FileNotFoundError:
            return []
        listed = []
        for version in versions:
            try:
                with open(os.path.join(self.folder, version + ".zip"), "rb") as f:
                    listed.append((version, hashlib.sha256(f.read()).hexdigest()))
            except FileNotFoundError:
                listed.append((version, "no zip"))
        return listed

    def leftovers(self, state):
        """What the store holds besides the listed versions' folders and files and the list."""
        wanted = {"versions.json"} if state else set()
        for version, _ in state:
            wanted |= {version, version + ".zip", version + ".files.json", version + ".signature.json"}
        extra = sorted(set(os.listdir(self.folder)) - wanted) if os.path.isdir(self.folder) else []
        extra += sorted(set(os.listdir(self.root)) - {PLUGIN}) if os.path.isdir(self.root) else []
        return extra


def stage(store, run, package, kill_after=None):
    """The reply's data or error, or None when the host ended before it answered; the host is
    killed kill_after seconds after the request when that is given."""
    pid = store.host.proc.pid

    async def go():
        async with run.connect() as ws:
            kill = kill_after is not None and asyncio.get_running_loop().call_later(
                kill_after, os.kill, pid, signal.SIGKILL)
            reply = await Page(ws).request("stagePluginPackage", package.payload, timeout=60)
            if kill:
                kill.cancel()
            return reply.get("data", reply.get("error"))
    try:
        return asyncio.run(go())
    except (websockets.ConnectionClosed, OSError, asyncio.TimeoutError):
        return None


def unstage(run):
    """The reply's data or error to "unstagePluginPackage" of the test plugin."""
    async def go():
        async with run.connect() as ws:
            reply = await Page(ws).request("unstagePluginPackage", {"pluginId": PLUGIN}, timeout=60)
            return reply.get("data", reply.get("error"))
    return asyncio.run(go())


def snapshot(folder):
    """Every entry under folder, without following links: its relative path and its content
    (files), its target (links) or None (folders)."""
    entries = {}
    for parent, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(parent, name)
            if os.path.islink(path):
                entries[os.path.relpath(path, folder)] = "-> " + os.readlink(path)
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    entries[os.path.relpath(path, folder)] = hashlib.sha256(f.read()).hexdigest()
            else:
                entries[os.path.relpath(path, folder)] = None
    return entries


async def revoke_nothing(page):
    """A token is only armed against a revocation list the host holds."""
    reply = await page.request("applyRpcRevocations", json.loads(sign("revocations", '{"rev": 1}')))
    assert reply.get("data") == {"ok": True}, reply


async def launch(page, run, sha):
    """Arms a token for the package and starts it; the start's reply (the run is stopped again)."""
    token = sign("cap", json.dumps({"sub": "user:u1/plugin:" + PLUGIN, "pkg": sha, "cap": "realtime",
                                    "aud": "qvn-install:%s/%s" % (run.installation_id, run.session_handle),
                                    "scope": ["rt.publish:" + PLUGIN]}))
    armed = await page.request("armPluginRpc", {"pluginId": PLUGIN, "packageSha256": sha, "token": token})
    assert armed.get("data", {}).get("ok"), armed
    started = await page.request("startRealtimePlugin", {
        "pluginId": PLUGIN, "packageSha256": sha, "capability": "realtime", "pluginSettings": {"hang": True},
        "launch": {"executable": "bin/plugin", "transport": "stdio"}}, timeout=30)
    await page.request("stopRealtimePlugin", {"pluginId": PLUGIN}, timeout=30)
    return started


class PackageStoreCutOff(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="qv-store-src-")
        cls.v1 = Package(cls.scratch, "1.0.0", "a")
        cls.v1b = Package(cls.scratch, "1.0.0", "b")
        cls.v2 = Package(cls.scratch, "2.0.0", "a")
        cls.v3 = Package(cls.scratch, "3.0.0", "a")
        cls.store = StoreHost()
        # The store as the page left it: two acknowledged versions, kept to start each case from.
        run = cls.store.boot()
        for package in (cls.v1, cls.v2):
            assert stage(cls.store, run, package) == {"ok": True, "pluginId": PLUGIN}
        cls.store.end()
        cls.installed = os.path.join(cls.scratch, "installed")
        shutil.copytree(cls.store.folder, cls.installed, symlinks=True)

    @classmethod
    def tearDownClass(cls):
        cls.store.host.remove()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def restore_installed(self):
        shutil.rmtree(self.store.root, ignore_errors=True)
        shutil.copytree(self.installed, self.store.folder, symlinks=True)

    def state_of(self, *packages):
        return [(p.version, p.sha) for p in packages]

    def check_launchable(self, run, allowed, what):
        """The store is in one of the allowed states, holds nothing else, and every listed version
        launches at the first try."""
        state = self.store.state()
        self.assertIn(state, allowed, what)

        async def go():
            async with run.connect() as ws:
                page = Page(ws)
                await revoke_nothing(page)
                return [await launch(page, run, sha) for _, sha in state]
        for started in asyncio.run(go()):
            self.assertEqual(started.get("data", {}).get("provenance"), "verified", "%s: %r" % (what, started))
        self.assertNotIn(b"package tampered", self.store.host.read_log(), what)
        self.assertEqual(self.store.leftovers(state), [], what)

    def kill_and_restart(self, package, ops, path, after, allowed, what):
        self.restore_installed()
        fault_log = os.path.join(self.scratch, "faults-%d" % len(self.store.logs))
        run = self.store.boot(**fault_env(ops, path=path, after=after, log=fault_log, kill=True))
        self.assertIsNotNone(run, what)
        self.assertIsNone(stage(self.store, run, package), what + ": the host was not killed")
        self.assertTrue(os.path.exists(fault_log), what)
        self.store.end()
        self.restart_and_check(allowed, what)

    def restart_and_check(self, allowed, what):
        """Starts the host without a fault and checks the store as check_launchable does."""
        run = self.store.boot()
        try:
            self.check_launchable(run, allowed, what)
        finally:
            self.assertEqual(self.store.end(), 0)

    def test_killed_at_each_step_of_storing_a_third_version(self):
        before = self.state_of(self.v1, self.v2)
        after = self.state_of(self.v2, self.v3)
        for what, ops, path, skip in [
            ("extracting", ["write"], "filler.bin", 0),
            ("writing the zip", ["write"], ".zip", 0),
            ("moving the signature in", ["rename"], ".signature.json", 0),
            ("replacing the list", ["rename"], "versions.json", 0),
            ("removing the oldest version", ["unlink"], "/1.0.0", 1),
        ]:
            with self.subTest(step=what):
                self.kill_and_restart(self.v3, ops, path, skip, [before, after], what)

    def test_killed_at_each_step_of_restaging_an_installed_version(self):
        # 1.0.0 is installed; the page stages other content under the same version number.
        allowed = [self.state_of(self.v1, self.v2), self.state_of(self.v2, self.v1b)]
        for what, ops, path in [
            ("extracting", ["write"], "filler.bin"),
            ("writing the zip", ["write"], ".zip"),
            ("moving the zip in", ["rename"], "1.0.0.zip"),
            ("moving the signature in", ["rename"], "1.0.0.signature.json"),
        ]:
            with self.subTest(step=what):
                self.kill_and_restart(self.v1b, ops, path, 0, allowed, what)

    def test_failed_writes_name_their_cause_and_lose_nothing(self):
        installed = self.state_of(self.v1, self.v2)
        write_failed = "package store write failed: "
        for what, package, ops, path, errno_value, error in [
            ("full disk writing a new version's zip", self.v3, ["write"], ".zip", 28, "no space left on the disk"),
            ("list not renamed", self.v3, ["rename"], "versions.json", 5, "input/output error"),
            ("extracted file not flushed", self.v3, ["fsync"], "filler.bin", 5, "input/output error"),
            ("full disk re-extracting an installed version", self.v1b, ["write"], "filler.bin", 28,
             "no space left on the disk"),
            ("read-only store replacing an installed zip", self.v1b, ["rename"], "1.0.0.zip", 30,
             "read-only file system"),
        ]:
            with self.subTest(case=what):
                self.restore_installed()
                fault_log = os.path.join(self.scratch, "faults-%d" % len(self.store.logs))
                run = self.store.boot(**fault_env(ops, path=path, count=1, errno_value=errno_value, log=fault_log))
                try:
                    self.assertEqual(stage(self.store, run, package), write_failed + error, what)
                    self.assertTrue(os.path.exists(fault_log), what)
                    self.assertIn(b"[plugin] launch rejected: " + (write_failed + error).encode(),
                                  self.store.host.read_log())
                    self.check_launchable(run, [installed], what)
                finally:
                    self.assertEqual(self.store.end(), 0)

    def staging_folder(self):
        [name] = [n for n in os.listdir(self.store.folder) if n.startswith("~staging")]
        return os.path.join(self.store.folder, name)

    def cut_off(self, package, **kill_at):
        """Kills the host at the given file call of staging the package; the staging folder left."""
        self.restore_installed()
        run = self.store.boot(**fault_env(**kill_at, kill=True))
        self.assertIsNotNone(run)
        self.assertIsNone(stage(self.store, run, package), "the host was not killed")
        self.store.end()
        return self.staging_folder()

    def test_a_change_that_cannot_be_undone_keeps_every_version(self):
        """A staging of a third version cut off after the list went aside, so the folder has no
        list; the next start cannot undo it. Nothing in the plugin's folder goes, a staging or
        unstaging of the plugin is refused with the cause, and the start after the fault undoes
        the change."""
        installed = self.state_of(self.v1, self.v2)
        for what, fault_at_start, cause in [
            ("the undo's renames fail", fault_env(["rename"], path="/~staging.tmp-", errno_value=5),
             "input/output error"),
            ("the journal is cut short", {}, "its journal is unreadable"),
        ]:
            with self.subTest(case=what):
                # The first rename naming the list moves it aside, the second would move the new one in.
                staging = self.cut_off(self.v3, ops=["rename"], path="versions.json", after=1)
                self.assertFalse(os.path.exists(os.path.join(self.store.folder, "versions.json")), what)
                journal = os.path.join(staging, "undo.json")
                with open(journal, "rb") as f:
                    journal_text = f.read()
                if not fault_at_start:
                    with open(journal, "r+b") as f:
                        f.truncate(len(journal_text) // 2)
                left = snapshot(self.store.folder)
                refusal = "package store change could not be undone: " + cause

                run = self.store.boot(**fault_at_start)
                try:
                    self.assertEqual(snapshot(self.store.folder), left, what)
                    self.assertEqual(stage(self.store, run, self.v3), refusal, what)
                    self.assertEqual(stage(self.store, run, self.v1), refusal, what)
                    self.assertEqual(unstage(run), refusal, what)
                    self.assertEqual(snapshot(self.store.folder), left, what)
                    log = self.store.host.read_log()
                    self.assertIn(b"[plugin] launch rejected: " + refusal.encode(), log)
                    self.assertIn(b"left as it is: " + cause.encode(), log)
                finally:
                    self.assertEqual(self.store.end(), 0)

                with open(journal, "wb") as f:  # the fault gone
                    f.write(journal_text)
                self.restart_and_check([installed], what)

    def test_staged_names_a_power_loss_dropped_cost_no_installed_version(self):
        """The journal names staged entries whose names a power loss did not keep: the start finds
        the journal and none of them, and must not take the installed entries for moved-in ones."""
        installed = self.state_of(self.v1, self.v2)
        # In the staging folder the journal's own rename comes first; then the change moves.
        before_any_move = dict(ops=["rename"], path="/~staging.tmp-", after=1)
        for what, package, kill_at in [
            ("restaging an installed version, before any move", self.v1b, before_any_move),
            ("a third version, before any move", self.v3, before_any_move),
            ("a third version, its entries moved in before the list", self.v3,
             dict(ops=["rename"], path="versions.json.old")),
        ]:
            with self.subTest(case=what):
                staging = self.cut_off(package, **kill_at)
                for staged in ("tree", "package.zip", "files.json", "signature.json", "versions.json"):
                    path = os.path.join(staging, staged)
                    if os.path.isdir(path):
                        shutil.rmtree(path)
                    elif os.path.exists(path):
                        os.remove(path)
                self.restart_and_check([installed], what)

    def test_staged_names_reach_the_disk_before_the_journal(self):
        """The order of the host's file calls in its staging folder while it stages a version: the
        folder is flushed after the last staged entry is made there and before the journal is
        renamed in, so no power loss keeps the journal without the entries it names."""
        self.restore_installed()
        calls = os.path.join(self.scratch, "staging-calls")
        env = fault_env(["open", "mkdir", "rename", "fsync"], path="/~staging.tmp-", log=calls)
        env["QV_FAULT_ACTION"] = "record"
        run = self.store.boot(**env)
        try:
            self.assertEqual(stage(self.store, run, self.v3), {"ok": True, "pluginId": PLUGIN})
        finally:
            self.assertEqual(self.store.end(), 0)
        with open(calls) as f:
            recorded = [line.rstrip("\n").split(" ", 1) for line in f]
        [journal_rename] = [i for i, (op, path) in enumerate(recorded)
                            if op == "rename" and path.endswith("/undo.json")]
        staging = os.path.dirname(recorded[journal_rename][1])
        made = [i for i, (op, path) in enumerate(recorded[:journal_rename])
                if op in ("open", "mkdir") and os.path.dirname(path) == staging and "undo.json" not in path]
        self.assertGreaterEqual(len(made), 5, recorded)  # tree, zip, files list, signature, list
        flushed = [i for i, (op, path) in enumerate(recorded) if op == "fsync" and path == staging]
        order = [(op, os.path.relpath(path, staging)) for op, path in recorded[made[-1]:journal_rename + 1]]
        self.assertTrue(any(made[-1] < i < journal_rename for i in flushed),
                        "no flush of the staging folder (\".\") between its last staged entry and the "
                        "journal: %r" % order)

    def test_a_linked_plugin_folder_is_never_changed_through(self):
        """The plugin's folder in the store is a link to a folder of the user's: staging and
        unstaging are refused with the cause, and neither they nor the start-up sweep touch the
        user's files."""
        shutil.rmtree(self.store.root, ignore_errors=True)
        users = os.path.join(self.scratch, "users-folder")
        shutil.rmtree(users, ignore_errors=True)
        os.makedirs(os.path.join(users, "holiday"))
        for name, text in [("notes.txt", "notes"), ("holiday/photo.jpg", "photo"), ("0.9.0.zip", "mine")]:
            with open(os.path.join(users, name), "w") as f:
                f.write(text)
        os.makedirs(self.store.root)
        os.symlink(users, self.store.folder)
        before = snapshot(users)
        refusal = "package store refused: the plugin's folder is a symbolic link"
        for attempt in ("staging", "after a restart"):
            run = self.store.boot()
            try:
                replies = [stage(self.store, run, self.v1), unstage(run)]
                self.assertEqual(snapshot(users), before, attempt)
                self.assertEqual(replies, [refusal, refusal], attempt)
                self.assertIn(b"[plugin] launch rejected: " + refusal.encode(), self.store.host.read_log())
            finally:
                self.assertEqual(self.store.end(), 0)
            self.assertEqual(snapshot(users), before, attempt)
            self.assertTrue(os.path.islink(self.store.folder), attempt)
        os.remove(self.store.folder)

    def test_full_file_system(self):
        """The store on a small file system of its own that a package does not fit on."""
        big = Package(self.scratch, "2.0.0", "big", filler_bytes=24 * 1024 * 1024)
        bigger_1 = Package(self.scratch, "1.0.0", "big", filler_bytes=24 * 1024 * 1024)
        shutil.rmtree(self.store.root, ignore_errors=True)
        os.makedirs(self.store.root)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", self.store.root],
                                 capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a tmpfs: %s" % mounted.stderr.decode(errors="replace"))
        try:
            run = self.store.boot()
            try:
                self.assertEqual(stage(self.store, run, self.v1), {"ok": True, "pluginId": PLUGIN})
                for package in (big, bigger_1):
                    self.assertEqual(stage(self.store, run, package),
                                     "package store write failed: no space left on the disk", package.name)
                    self.check_launchable(run, [self.state_of(self.v1)], package.name)
            finally:
                self.assertEqual(self.store.end(), 0)
        finally:
            subprocess.run(["umount", self.store.root], check=True)

    def test_random_kills_while_staging(self):
        """Bounded soak: each trial stages one of the packages and the host is killed at a random
        matching file call or after a random delay (or not at all); the next start must find every
        listed version launchable and the store in the state before or after that staging."""
        self.restore_installed()
        rng = random.Random(41)
        packages = [self.v1, self.v1b, self.v2, self.v3]
        state = self.state_of(self.v1, self.v2)
        kills = 0
        for trial in range(40):
            package = rng.choice(packages)
            # The same package again changes nothing; else its version goes last and two are kept.
            after = state if (package.version, package.sha) in state else (
                [(v, s) for v, s in state if v != package.version] + [(package.version, package.sha)])[-2:]
            # Half the trials kill at a random matching call: of every file call, or only of the
            # renames and removals, which are few and nearly all in the swap and what follows it.
            by_call = trial % 2 == 0
            ops, calls = (["write", "rename", "fsync", "unlink", "mkdir", "open"], 150) if trial % 4 == 0 else (
                ["rename", "unlink"], 30)
            env = fault_env(ops, path="/Quorvane/plugins/", after=rng.randrange(calls), kill=True) if by_call else {}
            run = self.store.boot(**env)
            if run is None:  # killed while its start-up settled the store: the next start checks
                kills += 1
                continue
            delay = None if by_call else rng.uniform(0, 0.4)
            reply = stage(self.store, run, package, kill_after=delay)
            # A kill timed to the reply can come just after it.
            self.assertIn(self.store.end(), (0, -signal.SIGKILL), "trial %d" % trial)
            if reply is None:
                kills += 1
            else:
                self.assertEqual(reply, {"ok": True, "pluginId": PLUGIN}, "trial %d" % trial)
            run = self.store.boot()
            try:
                allowed = [after] if reply is not None else [state, after]
                self.check_launchable(run, allowed, "trial %d (%s)" % (trial, package.name))
                state = self.store.state()
            finally:
                self.assertEqual(self.store.end(), 0)
        undone = sum(b"package store change cut off" in log for log in self.store.logs)
        swept = sum(b"[plugin] package store: removed" in log for log in self.store.logs)
        print("%d of 40 stagings killed; %d starts undid a change, %d removed leftovers" % (kills, undone, swept))
        for log in self.store.logs:
            self.assertNotIn(b"package tampered", log)


if __name__ == "__main__":
    unittest.main()
