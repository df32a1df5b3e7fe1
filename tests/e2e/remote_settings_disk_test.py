"""remote.setEnabled on a disk that cannot take the settings file (the test-only preload library
fails its write, or its rename, with "no space left"), on the real remote port inside a network
namespace the test made: the switch answers an error with the cause and changes nothing, so the
listener, the answer, the file and the next start all agree."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from host_harness import fault_env, page_requests, start_with_page, wait_for  # noqa: E402
from netns_lab import REMOTE_PORT, Lab, main, report, run_inside, write_settings  # noqa: E402

ON = '{"enabled":true,"port":51515,"v":1}'
LISTENING = ("[remote] listening 0.0.0.0:%d\n" % REMOTE_PORT).encode()


def switching_off_when_the_file_cannot_be_written(op, failures):
    def expect(condition, what):
        if not condition:
            failures.append("%s: %s" % (op, what))

    faults = fault_env([op], path="remote-access.json", errno_value=28)
    host, port, page_values = start_with_page("qv-remote-full-", prepare=lambda h: write_settings(h, ON), **faults)
    try:
        settings = os.path.join(host.env["XDG_DATA_HOME"], "Quorvane", "remote-access.json")
        expect(wait_for(lambda: LISTENING in host.read_log(), 30), "listens at launch")
        off, status = page_requests(port, page_values[0], [("remote.setEnabled", {"enabled": False}),
                                                           ("remote.status", {})])
        expect(off.get("error") == "remote access setting not saved: no space left on the disk",
               "switching off answers the failure: %r" % off)
        expect(status.get("data", {}).get("enabled") is True and status["data"].get("port") == REMOTE_PORT,
               "still on and listening: %r" % status)
        with open(settings) as f:
            expect(f.read() == ON, "the file still says on")
        names = os.listdir(os.path.dirname(settings))
        expect([n for n in names if n.startswith("remote-access.json.")] == [], "a temporary file was left: %r" % names)
        expect(host.stop() == 0, "exit code")
        for key in faults:
            host.env.pop(key, None)
        os.remove(host.log)
        host.start()
        expect(wait_for(lambda: LISTENING in host.read_log(), 30), "the next start listens too")
    finally:
        host.remove()


def inside():
    """The body, run as root of a fresh user and network namespace."""
    lab = Lab()
    failures = []
    try:
        lab.add_local_address(2)
        for op in ("write", "rename"):
            switching_off_when_the_file_cannot_be_written(op, failures)
    finally:
        lab.close()
    return report(failures)


class RemoteSettingsOnAFullDisk(unittest.TestCase):
    def test_a_switch_that_cannot_be_stored_changes_nothing(self):
        run_inside(self, __file__, timeout=240)


if __name__ == "__main__":
    main(inside)
