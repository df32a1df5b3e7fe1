"""The whole host killed with SIGKILL while its update check finalises a new web pack: after every
kill the update store holds either the old pack or the new one, each with the meta.json that
describes it, and the next start serves that pack. And the order of the flushes: the replaced
pack is deleted only once the exchange of the folders is flushed."""
import asyncio
import json
import os
import random
import shutil
import signal
import tempfile
import time
import unittest

from host_harness import (Host, descendants, evaluate_in_page, fault_env, free_port, page_requests,
                          restart_without_faults, start_with_page, wait_for)
from ota_harness import UpdateServer, make_pack, plant_active_pack, sha256_file

KILL_ROUNDS = 6


class KilledFinalise(unittest.TestCase):
    def setUp(self):
        self.server = UpdateServer()
        self.addCleanup(self.server.stop)
        self.host = Host(prefix="qv-ota-kill-", **self.server.host_env())
        self.addCleanup(self.host.remove)
        self.ota = os.path.join(self.host.env["XDG_DATA_HOME"], "Quorvane", "ota")
        self.active = os.path.join(self.ota, "active")
        # Big enough that hashing and moving take a while; incompressible, so the pack stays big.
        self.filler = random.Random(7).randbytes(8 << 20)
        self.packs = {}  # version -> (kind, sha256, heading)

    def offer(self, version, kind):
        path = os.path.join(self.server.root, version + ".pack")
        heading = "Quorvane %s (%s)" % (version, kind)
        sha = make_pack(path, heading, full=kind == "full", filler=self.filler)
        self.packs[version] = (kind, sha, heading)
        self.server.offer(path, sha, version, kind)
        return os.path.getsize(path)

    def browser_gone(self):
        marker = self.host.root.encode()
        for entry in os.listdir("/proc"):
            if entry.isdigit() and int(entry) != os.getpid():
                try:
                    with open("/proc/%s/cmdline" % entry, "rb") as f:
                        if marker in f.read():
                            return False
                except OSError:
                    pass
        return True

    def run_check(self, size, kill_after=None):
        """Starts the host and follows its check; with kill_after (seconds), SIGKILLs it that long
        after the download has been logged complete. Returns the seconds from that line to the
        finalise's end as seen in the log (None when it was not seen)."""
        self.assertTrue(wait_for(self.browser_gone), "the previous browser is still running")
        self.host.start()
        done = ("[ota-native] HTTP complete bytes=%d\n" % size).encode()
        end = time.monotonic() + 120
        while done not in self.host.read_log():
            self.assertIsNone(self.host.proc.poll(), self.host.read_log().decode(errors="replace"))
            self.assertLess(time.monotonic(), end, self.host.read_log().decode(errors="replace"))
            time.sleep(0.001)
        seen = time.monotonic()
        if kill_after is not None:
            while time.monotonic() < seen + kill_after:
                pass
            self.assertEqual(self.host.stop(signal.SIGKILL), -signal.SIGKILL)
            return None
        self.assertTrue(wait_for(lambda: b"[ota] Finalize OK" in self.host.read_log(), 60),
                        self.host.read_log().decode(errors="replace"))
        span = time.monotonic() - seen
        self.host.stop()
        return span

    def active_version(self):
        """The version the store holds, after checking that its one pack matches its meta.json."""
        with open(os.path.join(self.active, "meta.json")) as f:
            meta = json.load(f)
        self.assertIn(meta["version"], self.packs)
        kind, sha, _ = self.packs[meta["version"]]
        self.assertEqual(meta, {"kind": kind, "sha256": sha, "version": meta["version"]})
        name = "web.pack" if kind == "full" else "ota.pack"
        self.assertEqual(sorted(os.listdir(self.active)), ["meta.json", name])
        self.assertEqual(sha256_file(os.path.join(self.active, name)), sha)
        return meta["version"]

    def test_kill_during_finalise_leaves_old_or_new_pack_with_its_meta(self):
        # A first update that runs to its end gives the old pack, and how long a finalise takes.
        span = self.run_check(self.offer("10.0", "full"))
        self.assertEqual(self.active_version(), "10.0")

        rng = random.Random(19)
        outcomes = []
        current = "10.0"
        for i in range(1, KILL_ROUNDS + 1):
            version = "10.%d" % i
            kind = "overlay" if i % 2 else "full"
            # From the end of the download to well past the finalise (a later one also clears what the
            # killed ones left, so it takes longer), spread over the rounds.
            delay = span * 2.5 * (i - 1) / (KILL_ROUNDS - 1) * rng.uniform(0.8, 1.2)
            self.run_check(self.offer(version, kind), kill_after=delay)
            got = self.active_version()
            self.assertIn(got, (current, version), "round %d" % i)
            outcomes.append("new" if got == version else "old")
            current = got
        print("finalise took %.1f ms; kills left: %s" % (span * 1000, " ".join(outcomes)))

        # The next start serves what the store holds.
        debug_port = free_port()
        self.host.env["QVN_WEBVIEW_DEBUG_PORT"] = str(debug_port)
        self.server.route({"/api/v1/win/manifest": {"body": json.dumps({"version": current})}})
        self.assertTrue(wait_for(self.browser_gone))
        self.host.start()
        self.assertTrue(wait_for(lambda: b"[ota-native] up to date" in self.host.read_log()),
                        self.host.read_log().decode(errors="replace"))

        def heading():
            try:
                return asyncio.run(evaluate_in_page(debug_port, "document.querySelector('h1').textContent"))
            except Exception:
                return None
        self.assertTrue(wait_for(lambda: heading() == self.packs[current][2]),
                        (heading(), self.host.read_log().decode(errors="replace")))
        self.host.stop()
        # A finalise that runs to its end clears what the killed ones left.
        self.run_check(self.offer("11.0", "full"))
        self.assertEqual(self.active_version(), "11.0")
        self.assertEqual(sorted(os.listdir(self.ota)), ["active"])


class KilledPageFinalise(unittest.TestCase):
    """The page's finalise of a new pack over an old one, killed at a chosen file call."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="qv-ota-killed-")
        cls.old_pack, cls.new_pack = os.path.join(cls.scratch, "old.pack"), os.path.join(cls.scratch, "new.pack")
        cls.old_sha = make_pack(cls.old_pack, "Quorvane old")
        cls.new_sha = make_pack(cls.new_pack, "Quorvane new")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def finalise_until_killed(self, faults):
        """Starts a host whose store holds the old pack, with faults that kill it, and has its page
        finalise the new pack; returns the host, the store's root, the browser the killed host had
        started, and the fault log's lines."""
        def prepare(host):
            plant_active_pack(os.path.join(host.env["XDG_DATA_HOME"], "Quorvane", "ota", "active"), self.old_pack,
                              "50.0.0", self.old_sha)
        host, port, page = start_with_page("qv-ota-killed-", prepare=prepare, **faults)
        self.addCleanup(host.remove)
        ota = os.path.join(host.env["XDG_DATA_HOME"], "Quorvane", "ota")
        staging = page_requests(port, page[0], [("getOtaStagingPath", {})])[0]["data"]["path"]
        shutil.copy(self.new_pack, staging)
        browser = descendants(host.proc.pid)
        try:
            page_requests(port, page[0], [("finalizeOtaUpdate", {"sha256": self.new_sha, "version": "60.0.0"})])
        except Exception:
            pass  # the host is gone before it answers
        self.assertTrue(wait_for(lambda: host.proc.poll() is not None), host.read_log().decode(errors="replace"))
        with open(faults["QV_FAULT_LOG"]) as f:
            return host, ota, browser, f.read().splitlines()

    def restart_and_read_heading(self, host, faults, browser):
        restart_without_faults(host, faults, browser)
        return asyncio.run(evaluate_in_page(int(host.env["QVN_WEBVIEW_DEBUG_PORT"]),
                                            "document.querySelector('h1').textContent"))

    def test_the_replaced_pack_is_deleted_only_after_the_exchange_is_flushed(self):
        """Killed at the flush of the update store's root, the host must still hold the replaced
        pack's files: a power loss may undo an exchange that is not flushed, and deletions that
        reached the disk before it would leave neither pack."""
        # Under the store, a finalise flushes the new pack, meta.json's temporary file and the
        # prepared folder, then the root: the fourth flush is the root's.
        kill_at_root_flush = fault_env(["fsync"], path="Quorvane/ota", after=3,
                                       log=os.path.join(self.scratch, "root-flush.log"), kill=True)
        host, ota, browser, faults = self.finalise_until_killed(kill_at_root_flush)
        self.assertEqual(faults, ["fsync %s" % ota])
        replaced = [os.path.join(ota, name, "web.pack") for name in os.listdir(ota) if name != "active"]
        self.assertEqual([sha256_file(path) for path in replaced if os.path.exists(path)], [self.old_sha],
                         os.listdir(ota))
        self.assertEqual(sha256_file(os.path.join(ota, "active", "web.pack")), self.new_sha)

        # The next start serves the new pack and removes the replaced one.
        self.assertEqual(self.restart_and_read_heading(host, kill_at_root_flush, browser), "Quorvane new")
        self.assertEqual(sorted(os.listdir(ota)), ["active"])
        self.assertEqual(host.stop(), 0)

    def test_a_kill_between_the_two_renames_of_a_swap_without_exchange_keeps_the_pack_in_use(self):
        """Where the file system cannot exchange two folders, the active one is moved aside before
        the new one takes its place. Killed between those two renames, the host has no active folder
        and the pack in use lies aside: the next start must put it back, not delete it."""
        # Renames under the store's active names: the pack and meta.json into the prepared folder,
        # then the exchange (refused as unsupported), the move of the active folder aside, and the
        # move of the prepared folder into its place, where the host is killed.
        no_exchange = fault_env(["rename"], path="Quorvane/ota/active", after=2, count=1, errno_value=22,
                                log=os.path.join(self.scratch, "no-exchange.log"), kill_at=4)
        host, ota, browser, faults = self.finalise_until_killed(no_exchange)
        self.assertEqual(len(faults), 2)
        self.assertFalse(os.path.exists(os.path.join(ota, "active")), os.listdir(ota))

        self.assertEqual(self.restart_and_read_heading(host, no_exchange, browser), "Quorvane old")
        self.assertEqual(sha256_file(os.path.join(ota, "active", "web.pack")), self.old_sha)
        self.assertEqual(sorted(os.listdir(ota)), ["active"])
        self.assertEqual(host.stop(), 0)

if __name__ == "__main__":
    unittest.main()
