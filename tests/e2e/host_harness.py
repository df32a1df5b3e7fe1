"""The built host in a throw-away folder with its own HOME and data folder, for whole-program tests."""
import asyncio
import contextlib
import glob
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.request

BUILD = os.environ["QV_BUILD_DIR"]
APP_ORIGIN = "https://app.quorvane.invalid"
SIGNER = os.path.join(BUILD, "tools", "qvn_sign", "qvn_sign")


def _is_thread_sanitizer_build():
    try:
        with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
            return "QV_TSAN:BOOL=ON" in f.read()
    except FileNotFoundError:
        return False


THREAD_SANITIZER = _is_thread_sanitizer_build()


def wait_for(predicate, timeout=30.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def is_pushed_status(message):
    """True for the remote-access status the host pushes to every page as it connects (and on
    every change): an event, not the reply a test is waiting for."""
    if not isinstance(message, str) or '"remote.listener"' not in message:
        return False
    try:
        value = json.loads(message)
    except ValueError:
        return False
    return isinstance(value, dict) and value.get("type") == "remote.listener" and "id" not in value


async def next_reply(ws, timeout):
    """The next message on a page connection that is not a pushed remote-access status."""
    while True:
        message = await asyncio.wait_for(ws.recv(), timeout)
        if not is_pushed_status(message):
            return message


class Host:
    def __init__(self, prefix="qv-e2e-", **extra_env):
        self.root = tempfile.mkdtemp(prefix=prefix)
        self.exe_dir = os.path.join(self.root, "bin")
        os.makedirs(self.exe_dir)
        self.exe = os.path.join(self.exe_dir, "quorvane")
        shutil.copy2(os.path.join(BUILD, "quorvane"), self.exe)
        # The modules it loads on first use sit beside it, as installed.
        self.installed = [self.exe]
        for module in glob.glob(os.path.join(BUILD, "*.so")):
            self.installed.append(shutil.copy2(module, self.exe_dir))
        self.env = dict(os.environ, HOME=os.path.join(self.root, "home"),
                        XDG_DATA_HOME=os.path.join(self.root, "data"), TMPDIR=self.root, **extra_env)
        self.env.pop("DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.log = os.path.join(self.exe_dir, "Quorvane.log")
        self.proc = None
        if THREAD_SANITIZER:
            # The host's stderr is not read (and some tests compare it): ThreadSanitizer writes the
            # reports of the host and of whatever it starts into a folder of their own (not the
            # host's, whose contents tests check), which remove() reads. Anyone may write there,
            # as the host may run as another user.
            self.tsan_reports = tempfile.mkdtemp(prefix="qv-tsan-")
            os.chmod(self.tsan_reports, 0o1777)
            # Quoted: the runtime splits its options at spaces too (a TMPDIR may hold one).
            self.env["TSAN_OPTIONS"] = "%s:log_path='%s'" % (
                self.env.get("TSAN_OPTIONS", ""), os.path.join(self.tsan_reports, "report"))
        self._children = []  # what the host had started when it was told to stop

    def start(self, wrapper=(), stderr=subprocess.DEVNULL):
        """Starts the host, behind wrapper (e.g. an nsenter prefix) when one is given; its standard
        error goes to stderr (a file, or subprocess.PIPE)."""
        self.proc = subprocess.Popen(list(wrapper) + [self.exe], env=self.env, cwd=self.root,
                                     stdout=subprocess.DEVNULL, stderr=stderr)

    def read_log(self):
        try:
            with open(self.log, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def bridge_port(self):
        """The bridge's port once start-up has logged it, else an AssertionError with the log."""
        pattern = rb"\[main\] WsServer listening on 127\.0\.0\.1:(\d+)\n"
        if not wait_for(lambda: re.search(pattern, self.read_log())
                        and b"Running without Windows Package Identity" in self.read_log()):
            raise AssertionError(self.read_log().decode(errors="replace"))
        return int(re.search(pattern, self.read_log()).group(1))

    def send_signal(self, sig=signal.SIGTERM):
        """Sends the signal and returns at once; stop() then waits for the host and what it started."""
        self._children = descendants(self.proc.pid)
        self.proc.send_signal(sig)

    def stop(self, sig=signal.SIGTERM):
        """Sends the signal and returns the exit code ("killed" when it did not end in time). The
        host's browser outlives it for a moment and writes its profile as it goes: this returns once
        the processes the host had started have ended too, so its folders can be removed."""
        if self.proc.poll() is not None:
            self._wait_for_children()
            return self.proc.returncode
        self._children = descendants(self.proc.pid)
        self.proc.send_signal(sig)
        try:
            code = self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            code = "killed"
        self._wait_for_children()
        return code

    def _wait_for_children(self, timeout=20):
        children, self._children = self._children, []
        if not wait_for(lambda: all(ended(pid, start) for pid, start in children), timeout):
            for pid, start in children:
                if not ended(pid, start):
                    os.kill(pid, signal.SIGKILL)
            wait_for(lambda: all(ended(pid, start) for pid, start in children), 10)

    def remove(self):
        """Stops a started host, deletes its folder and returns stop()'s exit code (None if never
        started). Under ThreadSanitizer, a report of any run fails with an AssertionError holding it."""
        code = self.stop() if self.proc is not None else None
        reports = self._thread_sanitizer_reports()
        shutil.rmtree(self.root, ignore_errors=True)
        if THREAD_SANITIZER:
            shutil.rmtree(self.tsan_reports, ignore_errors=True)
        if reports:
            raise AssertionError("ThreadSanitizer reports:\n" + reports)
        return code

    def _thread_sanitizer_reports(self):
        if not THREAD_SANITIZER:
            return ""
        texts = []
        for path in sorted(glob.glob(os.path.join(self.tsan_reports, "report*"))):
            with open(path, errors="replace") as f:
                texts.append(f.read())
        return "\n".join(texts)


def remove_all(hosts):
    """Removes every host, also after one of them failed its remove(); the failures, as lines."""
    failures = []
    for host in hosts:
        try:
            host.remove()
        except AssertionError as e:
            failures.append(str(e))
    return failures


def _stat(pid):
    """(parent pid, start time) of a process from /proc, or None once it is gone or a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return None
    return None if fields[0] == "Z" else (int(fields[1]), fields[19])


def descendants(root):
    """Every living descendant of root as (pid, start time): the start time tells a process that
    ended from a later one that was given its number."""
    stats = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            stat = _stat(int(name))
            if stat:
                stats[int(name)] = stat
    found, frontier = [], [root]
    while frontier:
        parent = frontier.pop()
        for pid, (ppid, start) in stats.items():
            if ppid == parent:
                found.append((pid, start))
                frontier.append(pid)
    return found


def ended(pid, start):
    stat = _stat(pid)
    return stat is None or stat[1] != start


def gone(pid):
    """The process has ended (a zombie its parent has not reaped yet counts as ended)."""
    return _stat(pid) is None


def start_time(pid):
    """The start time of a living process, for ended(); None once it is gone."""
    stat = _stat(pid)
    return stat[1] if stat else None


def command(server, line):
    """One command to a test server driven a line at a time on stdin (text mode); its one-line answer."""
    server.stdin.write(line + "\n")
    server.stdin.flush()
    return server.stdout.readline().rstrip("\n")


def stop_command_server(server, timeout):
    """Ends such a server with "quit", killed when it has not exited after timeout; its pipes closed."""
    if server.poll() is None:
        server.stdin.write("quit\n")
        server.stdin.flush()
        try:
            server.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
    server.stdin.close()
    server.stdout.close()


def start_command_server(test, path, stop_timeout):
    """Such a server started for test and stopped at its clean-up; its process and the port of the
    "port N" line it prints first."""
    server = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    test.addCleanup(stop_command_server, server, stop_timeout)
    line = server.stdout.readline()
    test.assertTrue(line.startswith("port "), line)
    return server, int(line.split()[1])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


async def evaluate_in_page(debug_port, expression, await_promise=False):
    """The value of a JavaScript expression in the host's app page, over the browser's debugging
    port (QVN_WEBVIEW_DEBUG_PORT); the bridge token is only ever handed to the page."""
    import websockets
    with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % debug_port, timeout=10) as r:
        targets = json.load(r)
    page = next(t for t in targets if t["type"] == "page" and t["url"].startswith(APP_ORIGIN + "/"))
    async with websockets.connect(page["webSocketDebuggerUrl"], max_size=None) as cdp:
        await cdp.send(json.dumps({"id": 1, "method": "Runtime.evaluate",
                                   "params": {"expression": expression, "returnByValue": True,
                                              "awaitPromise": await_promise}}))
        while True:
            message = json.loads(await asyncio.wait_for(cdp.recv(), 30))
            if message.get("id") == 1:
                return message["result"]["result"]["value"]


async def read_page(debug_port):
    """What the host's own page was given and answered: [token, installation id, session handle,
    hello text], read over the browser's debugging port."""
    expression = ("JSON.stringify([window.__QVN_NATIVE_WS_TOKEN__, window.__QVN_INSTALLATION_ID__, "
                  "window.__QVN_SESSION_HANDLE__, document.getElementById('hello').textContent])")
    return json.loads(await evaluate_in_page(debug_port, expression))


def start_with_page(prefix, prepare=None, wrapper=(), network=contextlib.nullcontext, **extra_env):
    """A started host whose own page has said hello; returns (host, bridge port, page values).
    The bridge token is only ever handed to the page, so it is read out of the page. prepare(host)
    runs before the start; wrapper prefixes the command; the page is read inside network();
    extra_env is added to the host's environment."""
    with network():
        debug_port = free_port()
    host = Host(prefix=prefix, QVN_WEBVIEW_DEBUG_PORT=str(debug_port), **extra_env)
    try:
        if prepare:
            prepare(host)
        host.start(wrapper)
        hello = b"[webview console][log] bridge hello answered"
        # A host that ended (its browser could not start, say) fails the start at once.
        wait_for(lambda: hello in host.read_log() or host.proc.poll() is not None)
        assert hello in host.read_log(), host.read_log().decode(errors="replace")
        port = host.bridge_port()
        with network():
            return host, port, asyncio.run(read_page(debug_port))
    except BaseException:
        host.remove()
        raise


def stop_host(host, *scratch):
    """Ends a host a test class started: stops it, removes its folder and the given scratch folders,
    then fails when the host did not exit with 0."""
    code = host.stop()
    host.remove()
    for folder in scratch:
        shutil.rmtree(folder, ignore_errors=True)
    assert code == 0, "host exit code %r" % code



def page_requests(port, token, requests, timeout=60):
    """Sends each (type, payload) in turn as the page would (authenticated by the token in the path)
    and returns the replies, in the same order; pushed status events are skipped."""
    import websockets

    async def run():
        async with websockets.connect("ws://127.0.0.1:%d/?token=%s" % (port, token), origin=APP_ORIGIN,
                                      max_size=None, open_timeout=10, ping_interval=None) as ws:
            replies = []
            for n, (type_, payload) in enumerate(requests):
                await ws.send(json.dumps({"id": n, "type": type_, "payload": payload}))
                replies.append(json.loads(await next_reply(ws, timeout)))
            return replies
    return asyncio.run(run())


def _ordinary_ids():
    import pwd
    nobody = pwd.getpwnam("nobody")
    return nobody.pw_uid, nobody.pw_gid


def ordinary_user_wrapper():
    """The prefix that starts the host as an ordinary user: root reads and writes every file, so
    the permission errors a user meets are reachable only as someone else. A test run by an
    ordinary user already starts the host as itself (no prefix)."""
    if os.geteuid() != 0:
        return ()
    uid, gid = _ordinary_ids()
    return ("setpriv", "--reuid=%d" % uid, "--regid=%d" % gid, "--clear-groups")


def give_to_ordinary_user(folder):
    """Makes folder and everything in it the ordinary user's (see ordinary_user_wrapper)."""
    if os.geteuid() != 0:
        return
    uid, gid = _ordinary_ids()
    for top, dirs, files in os.walk(folder):
        for name in [top] + [os.path.join(top, n) for n in dirs + files]:
            os.lchown(name, uid, gid)


def skip_for_want_of_namespaces(test, reason):
    """Skips test where the namespaces it needs cannot be made, with the reason. Under CI
    (CI=true) the machine is one that allows them, so there the test fails instead: the suite can
    never quietly stop running what needs them."""
    if os.environ.get("CI") == "true":
        test.fail(reason + " (under CI=true the machine must allow namespaces)")
    test.skipTest(reason)


def without_user_namespaces(test, folder, hide_sandbox=False):
    """The prefix that runs a command where the kernel refuses every new user namespace, as in a
    chroot or most containers: in a mount namespace of its own, chrooted into a bind mount of the
    machine's root (made at folder/chroot), so every path and the working folder stay the same.
    hide_sandbox leaves the browser's setuid sandbox helper out of that root, as on a machine
    without Debian's chromium-sandbox package. The mounts are the namespace's own and go with its
    last process. Only root can make such a place: test is skipped for anyone else, and where
    mount namespaces cannot be made (failed under CI)."""
    if os.geteuid() != 0:
        test.skipTest("only root can make a place where user namespaces are refused")
    place = os.path.join(folder, "chroot")
    os.makedirs(place, exist_ok=True)
    hide = ""
    if hide_sandbox:
        # A folder of its own over the browser's, holding every entry of it but the helper.
        hide = ('d="$0/usr/lib/chromium" && mount -t tmpfs -o mode=755 tmpfs "$d" && '
                'for f in /usr/lib/chromium/*; do n=${f##*/}; [ "$n" = chrome-sandbox ] && continue; '
                'if [ -d "$f" ]; then mkdir "$d/$n"; else : > "$d/$n"; fi; '
                'mount --bind "$f" "$d/$n" || exit 1; done && ')
    enter = 'exec chroot "$0" /bin/sh -c \'cd "$0" && exec "$@"\' "$(pwd -P)" "$@"'
    prefix = ("unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
              'mount --rbind / "$0" && ' + hide + enter, place)
    probe = subprocess.run(prefix + ("true",), capture_output=True)
    if probe.returncode != 0:
        skip_for_want_of_namespaces(test, "cannot make a place where user namespaces are refused: "
                                    + probe.stderr.decode(errors="replace").strip())
    return prefix


def restart_without_faults(host, faults, browser, ready=b"bridge hello answered"):
    """Starts a host that a fault killed again without the faults (an environment of fault_env),
    once browser (the descendants() of the killed run) has ended, with a log of its own; returns
    when its log holds ready (by default: its page has said hello)."""
    assert wait_for(lambda: all(ended(pid, start) for pid, start in browser))
    for name in faults:
        host.env.pop(name)
    host.env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "")
    os.remove(host.log)
    host.start()
    assert wait_for(lambda: ready in host.read_log()), host.read_log().decode(errors="replace")


def fault_env(ops, path="", after=0, count=-1, errno_value=28, log=None, kill=False, kill_at=None, record=False):
    """Environment that makes the host fail chosen file operations (the test-only preload library
    of tests/support/fault_inject): ops is a list such as ["write", "rename", "fsync"], path a text
    the failed paths contain, after how many matching calls succeed first, count how many fail
    (-1: all), errno_value the error (28 = ENOSPC, 5 = EIO, 30 = EROFS); log, when given, is a
    file that lists every failed call; kill=True makes the host kill itself (SIGKILL) at the first
    failing call instead, before it happens: a crash at a named step; kill_at (a number) kills it
    at the matching call of that index (0 = the first) instead, after the failures before it
    chose a path; record=True lets every matching call go ahead and only lists it in log, so a test
    can read the order of the host's file calls. Pass it to Host(**fault_env(...))."""
    env = {
        # ld.so splits LD_PRELOAD at spaces too, with no way to quote: the library is named alone
        # and found on LD_LIBRARY_PATH, which splits only at colons, so a build folder whose path
        # holds a space works.
        "LD_PRELOAD": "libqv_fault_inject.so",
        "LD_LIBRARY_PATH": os.path.join(BUILD, "tests"),
        "QV_FAULT_OPS": ",".join(ops),
        "QV_FAULT_PATH": path,
        "QV_FAULT_AFTER": str(after),
        "QV_FAULT_COUNT": str(count),
        "QV_FAULT_ERRNO": str(errno_value),
        # The library is preloaded ahead of the sanitizer runtime of a sanitized build.
        "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0",
    }
    if log:
        env["QV_FAULT_LOG"] = log
    if kill:
        env["QV_FAULT_ACTION"] = "kill"
    if record:
        env["QV_FAULT_ACTION"] = "record"
    if kill_at is not None:
        env["QV_FAULT_KILL_AT"] = str(kill_at)
    return env
