// The browser's command line, environment and desktop stand-ins, and the X11 window matching:
// the pure pieces of the browser layer.
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/browser.h"
#include "platform/browser_x11.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "support/temp_folder.h"

namespace platform {
namespace {

// Matches whole arguments only, so a switch with a value must be given in full, as in
// "--user-data-dir=/data/profile".
bool Has(const std::vector<std::string>& argv, const std::string& arg) {
  return std::find(argv.begin(), argv.end(), arg) != argv.end();
}

// rfind(prefix, 0) == 0 is a starts-with test, and matches keep argv's order, so a repeated switch
// shows up as several entries.
std::vector<std::string> WithPrefix(const std::vector<std::string>& argv, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& a : argv) {
    if (a.rfind(prefix, 0) == 0) out.push_back(a);
  }
  return out;
}

// Each case builds a command line from one set of launch options, then checks which switches are
// present and absent, the final page argument, the size switch and the merged feature lists.
TEST(BrowserCommandLine, SwitchesFollowTheOptions) {
  struct Case {
    const char* name;
    BrowserLaunchOptions options;
    std::vector<std::string> present;
    std::vector<std::string> absent;
    std::string last;  // the page the browser opens first
    std::string windowSize = "";  // the size switch, "" for none
  };
  // Options and argument lists are positional. The first case expects the X11 and class switches
  // when not headless, and the second expects --headless=new and --no-sandbox when both flags are
  // set.
  const Case cases[] = {
      {"headful app window on X11",
       {"/opt/browser", "/data/profile", "", false, false, "", "Program"},
       {"/opt/browser", "--remote-debugging-pipe", "--user-data-dir=/data/profile", "--ozone-platform=x11",
        "--class=Program", "--no-first-run"},
       {"--headless=new", "--no-sandbox", "about:blank", "--app=about:blank"},
       "--app=data:text/html,"},
      {"headless as root",
       {"/opt/browser", "", "", true, true, "", "Program"},
       {"--headless=new", "--no-sandbox"},
       {"--ozone-platform=x11", "--class=Program", "about:blank"},
       "--app=data:text/html,"},
      {"opening at the main window's size",
       {"/opt/browser", "", "", true, false, "", "", 1280, 800},
       {"--headless=new"},
       {},
       "--app=data:text/html,",
       "--window-size=1280,800"},
      {"a size without a height is the browser's own",
       {"/opt/browser", "", "", false, false, "", "", 1280, 0},
       {"--ozone-platform=x11"},
       {},
       "--app=data:text/html,"},
      {"caller switches kept, feature lists merged",
       {"/opt/browser", "", "--disable-features=OverlayScrollbar,Other --remote-debugging-port=9222 --enable-features=A \"--x=a b\"",
        false, false, "", ""},
       {"--enable-features=A", "--remote-debugging-port=9222", "--x=a b"},
       {"--disable-features=OverlayScrollbar,Other"},
       "--app=data:text/html,"},
  };
  // The executable must be argv[0]. The last argument is always a data: app page, never
  // about:blank, so the browser opens nothing else first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = BrowserCommandLine(c.options);
    ASSERT_FALSE(argv.empty());
    EXPECT_EQ(argv.front(), "/opt/browser");
    for (const auto& p : c.present) EXPECT_TRUE(Has(argv, p)) << p;
    for (const auto& a : c.absent) EXPECT_FALSE(Has(argv, a)) << a;
    EXPECT_EQ(argv.back(), c.last);
    const std::vector<std::string> sizes = WithPrefix(argv, "--window-size=");
    // The size switch must appear exactly once or not at all. Width 1280 with height 0 produces
    // none, as with no size given.
    EXPECT_EQ(sizes, c.windowSize.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.windowSize});
    // The browser keeps only the last of each feature switch: there is one of each, holding
    // ours (the page may reach the loopback bridge; no omnibox pages of the browser's own) and
    // the caller's.
    const std::vector<std::string> disabled = WithPrefix(argv, "--disable-features=");
    // Exactly one disable switch must be left after merging: the caller's --disable-features value
    // is folded into ours rather than passed as a second switch that would replace it.
    ASSERT_EQ(disabled.size(), 1u);
    EXPECT_LE(WithPrefix(argv, "--enable-features=").size(), 1u);
    std::vector<std::string> features;
    // Drops the switch name and splits the value on commas. For example, "--disable-features=A,B"
    // gives {"A", "B"}.
    std::stringstream list(disabled[0].substr(std::string("--disable-features=").size()));
    for (std::string f; std::getline(list, f, ',');) features.push_back(f);
    std::vector<std::string> expected = {"LocalNetworkAccessChecks", "WebUIOmniboxPopup", "PreloadTopChromeWebUI"};
    // Only the merging case passes additional arguments, so only there must the caller's two
    // features sit beside our three.
    if (!c.options.additionalArguments.empty()) expected.insert(expected.end(), {"OverlayScrollbar", "Other"});
    for (const auto& f : expected) EXPECT_TRUE(Has(features, f)) << f;
  }
}

TEST(BrowserEnvironmentBlock, StandInsComeFirstOnPath) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> expected;
  };
  // Several edge cases are covered. A missing PATH gets "/usr/bin:/bin" after the prefix, an empty
  // PATH gives "/s" with no trailing colon, only the first of two PATH entries survives, and
  // "PATHX" is not taken for PATH.
  const Case cases[] = {
      {"path prefixed, rest kept", {"HOME=/h", "PATH=/usr/bin:/bin", "DISPLAY=:1"},
       {"HOME=/h", "PATH=/s:/usr/bin:/bin", "DISPLAY=:1"}},
      {"no path", {"HOME=/h"}, {"HOME=/h", "PATH=/s:/usr/bin:/bin"}},
      {"empty path", {"PATH="}, {"PATH=/s"}},
      {"a second PATH is dropped", {"PATH=/a", "PATH=/b"}, {"PATH=/s:/a"}},
      {"a name that only starts like PATH", {"PATHX=1"}, {"PATHX=1", "PATH=/s:/usr/bin:/bin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BrowserEnvironmentBlock(c.env, "/s"), c.expected);
  }
}

TEST(DesktopStandIns, OpenNothingAndClaimEveryScheme) {
  testsupport::TempFolder temp;
  const std::string folder = temp / "stand-ins";
  std::string error;
  ASSERT_TRUE(WriteDesktopStandIns(folder, error)) << error;
  ASSERT_TRUE(WriteDesktopStandIns(folder, error)) << "a second start finds them in place: " << error;
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* name : {"xdg-open", "xdg-email", "xdg-settings", "gio"}) {
    SCOPED_TRACE(name);
    // Single quotes keep the temporary folder's path as one shell word.
    std::string cmd = "'" + folder + "/" + name + "' check default-url-scheme-handler mailto x.desktop";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[64] = {0};
    size_t got = fread(buf, 1, sizeof buf - 1, p);
    // pclose gives a wait status, so the exit code is read through WIFEXITED and WEXITSTATUS.
    int status = pclose(p);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Only the default-handler check says anything: "yes", the browser itself handles it.
    EXPECT_EQ(std::string(buf, got), std::string(name) == "xdg-settings" ? "yes\n" : "");
  }
  // A folder whose parent does not exist makes the write fail, and the error text must then be
  // filled.
  EXPECT_FALSE(WriteDesktopStandIns(temp / "missing/parent", error));
  EXPECT_FALSE(error.empty());
}

TEST(DesktopStandIns, AStandInThatChangedIsWrittenAgain) {
  // What a crash, the user or another program may leave in place of a stand-in.
  struct Case {
    const char* name;
    const char* content;  // nullptr: removed
    unsigned mode;
    bool symlink;
  };
  const Case cases[] = {
      {"removed", nullptr, 0, false},
      {"torn by a crash", "", 0700, false},
      {"an opener that runs something", "#!/bin/sh\nexec /usr/bin/xdg-open \"$@\"\n", 0700, false},
      {"not runnable", nullptr, 0600, false},
      {"a link to the real opener", nullptr, 0, true},
  };
  // Each case gets a fresh folder and tampers only with xdg-open. It then expects the next write
  // to restore the first write's bytes exactly.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempFolder temp;
    const std::string folder = temp / "stand-ins";
    const std::string path = folder + "/xdg-open";
    std::string error;
    ASSERT_TRUE(WriteDesktopStandIns(folder, error)) << error;
    std::string original;
    ASSERT_TRUE(ReadFile(path, &original));
    if (c.symlink) {
      ASSERT_EQ(unlink(path.c_str()), 0);
      ASSERT_EQ(symlink((folder + "/xdg-email").c_str(), path.c_str()), 0);
    } else if (c.content) {
      ASSERT_TRUE(WriteFileAtomic(path, c.content, c.mode));
    } else if (c.mode) {
      ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    } else {
      ASSERT_EQ(unlink(path.c_str()), 0);
    }
    ASSERT_TRUE(WriteDesktopStandIns(folder, error)) << error;
    struct stat st {};
    // lstat looks at the link itself, so a symlink left in place fails S_ISREG even though its
    // target is a regular file.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Masking with 07777 also catches setuid, setgid and sticky bits, not just the permission
    // bits.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    std::string now;
    ASSERT_TRUE(ReadFile(path, &now));
    EXPECT_EQ(now, original);
  }
}

TEST(BrowserTempDirProblem, NamesTmpdirWhereTheBrowserCannotMakeItsSocketFolder) {
  // A short TMPDIR makes the test's own root short enough to build folders of 62 and 63 characters
  // below it.
  testsupport::ScopedEnv shortTmp("TMPDIR", "/tmp");  // room below it for the longest folder
  testsupport::TempFolder root;
  ASSERT_FALSE(root.path().empty());
  // The browser's socket path is the folder plus 45 characters and must stay under 108.
  auto folderOfLength = [&](size_t length) {
    std::string path = root.str() + "/";
    // Pads the path with 'x' up to the exact total length. This needs length to exceed the root
    // path plus its slash.
    path.append(length - path.size(), 'x');
    std::filesystem::create_directory(path);
    return path;
  };
  // 62 + 45 = 107 stays under 108, while 63 + 45 = 108 does not.
  const std::string longest = folderOfLength(62);
  const std::string tooLong = folderOfLength(63);
  const std::string missing = root / "missing";
  struct Case {
    std::string tmpdir;
    std::string problem;
  } cases[] = {
      {root.str(), ""},
      {longest, ""},
      {tooLong, "TMPDIR " + tooLong + " is too long for the browser's socket folder (at most 62 characters)"},
      {missing, "cannot make a temporary folder in TMPDIR " + missing + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    testsupport::ScopedEnv tmpdir("TMPDIR", c.tmpdir);
    EXPECT_EQ(BrowserTempDirProblem(), c.problem) << c.tmpdir;
  }
  // The only entries left are the two folders made above, since "missing" is never created. Any
  // probe folder the checks made has therefore been removed.
  EXPECT_EQ(ListDirectory(root.str()).size(), 2u);  // the checks leave nothing behind
}

TEST(X11Matching, OldestHandleGetsOldestWindow) {
  struct Case {
    const char* name;
    std::vector<uint64_t> handles;
    std::vector<unsigned long> windows;
    std::vector<std::pair<uint64_t, unsigned long>> expected;
  };
  // Windows are matched in ascending id order and each id is counted once. Extra windows stay
  // unmatched, and a handle with no window is left out. For example, {7, 9} with {0x300, 0x200}
  // gives 7 with 0x200 and 9 with 0x300.
  const Case cases[] = {
      {"nothing to match", {}, {0x100}, {}},
      {"window not there yet", {7}, {}, {}},
      {"in id order whatever the listing order", {7, 9}, {0x300, 0x200}, {{7, 0x200}, {9, 0x300}}},
      {"more windows than handles", {9}, {0x500, 0x400}, {{9, 0x400}}},
      {"a window listed twice counts once", {7, 9}, {0x200, 0x200}, {{7, 0x200}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(x11::MatchInOrder(c.handles, c.windows), c.expected);
  }
}

}  // namespace
}  // namespace platform
