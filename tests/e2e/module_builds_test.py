"""The media and HTTP modules beside the host as an upgrade or a broken install leaves them: from
another build, or missing. The host never calls into a module of another build; the first video
open answers "media engine unavailable: ..." naming the file and what differs, the update check
logs the URL it could not fetch and why, and the host runs on."""
import os
import re
import shutil
import unittest

from host_harness import BUILD, free_port, page_requests, start_with_page, stop_host, wait_for

FOREIGN = os.path.join(BUILD, "tests", "platform")
MEDIA = "libqv_media_ffmpeg.so"
HTTP = "libqv_http_curl.so"


class ModuleBuilds(unittest.TestCase):
    def start(self, prefix, place_modules):
        """A host whose modules place_modules(program folder) put in place, with its update check
        aimed at a loopback port nothing listens on; returns (host, bridge port, token)."""
        update_port = free_port()
        host, port, page = start_with_page(prefix, lambda h: place_modules(h.exe_dir),
                                           QVN_UPDATE_TEST_SERVER="https://127.0.0.1:%d" % update_port)
        self.addCleanup(stop_host, host)
        video = os.path.join(host.root, "clip.mp4")
        with open(video, "wb") as f:
            f.write(b"\0\0\0\x18ftypmp42" + bytes(64))
        return host, port, page[0], video, update_port

    def open_video(self, port, token, video):
        replies = page_requests(port, token, [("createNativePlayer", {"playerID": 1, "path": video}),
                                              ("createNativePlayer", {"playerID": 2, "path": video})])
        self.assertEqual(replies[0]["error"], replies[1]["error"], replies)
        return replies[0]["error"]

    def update_check_lines(self, host, update_port):
        """The update check's request line and its failure, once it has failed."""
        pattern = rb"\[ota-native\] HTTP GET (.*)\n\[ota-native\] manifest failed: (.*)\n"
        self.assertTrue(wait_for(lambda: re.search(pattern, host.read_log())), host.read_log())
        url, why = re.search(pattern, host.read_log()).groups()
        self.assertTrue(url.startswith(b"https://127.0.0.1:%d/api/v1/win/manifest?native=" % update_port), url)
        return why.decode()

    def test_modules_of_another_build_are_refused_before_they_are_called(self):
        def place(folder):
            shutil.copy(os.path.join(FOREIGN, "libqv_test_media_other_build.so"), os.path.join(folder, MEDIA))
            shutil.copy(os.path.join(FOREIGN, "libqv_test_http_other_build.so"), os.path.join(folder, HTTP))
        host, port, token, video, update_port = self.start("qv-foreign-modules-", place)
        other_build = r" is from another build \(build another-build, this host's [0-9A-Za-z._+-]+\)$"

        self.assertRegex(self.open_video(port, token, video),
                         "^native player: cannot open video \\(unsupported format or codec\\): media engine "
                         "unavailable: " + re.escape(os.path.join(host.exe_dir, MEDIA)) + other_build)
        self.assertRegex(self.update_check_lines(host, update_port),
                         "^HTTP engine unavailable: " + re.escape(os.path.join(host.exe_dir, HTTP)) + other_build)
        self.assertIsNone(host.proc.poll())

    def test_missing_modules_are_said_at_start_up_and_the_url_is_named(self):
        def place(folder):
            os.unlink(os.path.join(folder, MEDIA))
            os.unlink(os.path.join(folder, HTTP))
        host, port, token, video, update_port = self.start("qv-no-modules-", place)
        missing = os.path.join(host.exe_dir, MEDIA)
        log = host.read_log()
        self.assertIn(("[main] media engine unavailable: %s: No such file or directory\n" % missing).encode(), log)
        self.assertIn(b"[main] MFStartup failed: hr=0x80004005 (native player fallback will not work)\n", log)

        self.assertEqual(self.open_video(port, token, video),
                         "native player: cannot open video (unsupported format or codec): media engine unavailable: "
                         "%s: cannot open shared object file: No such file or directory" % missing)
        self.assertEqual(self.update_check_lines(host, update_port),
                         "HTTP engine unavailable: %s: cannot open shared object file: No such file or directory"
                         % os.path.join(host.exe_dir, HTTP))
        self.assertIsNone(host.proc.poll())


if __name__ == "__main__":
    unittest.main(verbosity=2)
