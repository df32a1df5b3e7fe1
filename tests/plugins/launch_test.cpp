/*
 * Tests the plugin launch path from end to end. Each stage gets its own check: parsing a launch
 * hint from a request payload, resolving the signed launch a manifest declares, and comparing the
 * hint with that signed spec. It then ties an installed package's signature file to its launch and
 * turns a spec into an argv inside the package folder. Last come Windows command-line quoting and
 * the mapping of error texts to failure codes. Error strings are compared exactly, so any change
 * to a message in the launch code must be made here too.
 */
#include "plugins/launch_command.h"
#include "plugins/launch_spec.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/constants.h"
#include "package_test_support.h"
#include "plugins/package_store.h"

namespace {

using nlohmann::json;
using namespace packagetest;
namespace fs = std::filesystem;

// Fills a LaunchSpec positionally in field order: executable, interpreter, kind, script, args,
// transport, legacy flag. The defaults leave every field empty or false, so S("bin/tool") is a
// spec with only an executable.
LaunchSpec S(std::string executable, std::string interpreter = "", std::string kind = "", std::string script = "",
             std::vector<std::string> args = {}, std::string transport = "", bool legacy = false) {
  return LaunchSpec{executable, interpreter, kind, script, args, transport, legacy};
}

// The error starts as "unset", so a case expecting "" proves that ParseLaunchHint cleared it on
// success rather than leaving it untouched.
std::string HintError(const std::string& payload) {
  std::string error = "unset";
  ParseLaunchHint(payload, &error);
  return error;
}

// A top-level "executable" key gives "path rejected" even when "launch" is not an object, so that
// key is checked before the launch object. The accepted "linux" platform row assumes these tests
// run on Linux.
TEST(ParseLaunchHint, FailureTexts) {
  struct Case {
    std::string payload;
    std::string error;
  } cases[] = {
      {"{", "launch spec invalid: payload is not valid JSON"},
      {R"({"executable":"x.exe"})", "path rejected"},
      {R"({"executable":"x","launch":"no"})", "path rejected"},
      {R"({})", "launch missing: decode/start payload has no launch object"},
      {R"({"launch":[1]})", "launch missing: decode/start payload has no launch object"},
      {R"({"platform":"linux","launch":{}})", ""},
      {R"({"platform":"windows","launch":{}})", "platform rejected"},
      {R"({"platform":7,"launch":{}})", "platform rejected"},
      {R"({"launch":{"cwd":"x"}})", "launch spec invalid: launch hint contains an unsupported field"},
      {R"({"launch":{"script":1}})",
       "launch spec invalid: executable/interpreter/kind/script/transport/legacy hint must be strings"},
      {R"({"launch":{"legacySystemInterpreter":true}})",
       "launch spec invalid: executable/interpreter/kind/script/transport/legacy hint must be strings"},
      {R"({"launch":{"args":"a"}})", "argument rejected"},
      {R"({"launch":{"args":["a",1]}})", "argument rejected"},
      {R"({"launch":{"legacySystemInterpreter":"node"}})", "launch spec invalid: legacy interpreter must be python"},
  };
  for (const Case& c : cases) EXPECT_EQ(HintError(c.payload), c.error) << c.payload;

  // A valid hint: the string "python" in legacySystemInterpreter becomes the boolean true in the
  // spec, and the transport is kept as given.
  std::string error;
  const LaunchSpec plan = ParseLaunchHint(
      R"({"launch":{"script":"main.py","legacySystemInterpreter":"python","args":["-v","x"],"transport":"stdio"}})",
      &error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(plan, S("", "", "", "main.py", {"-v", "x"}, "stdio", true));
}

TEST(ResolveSignedLaunch, HistoricalEntriesLaunchesAndPermissions) {
  // ResolveSignedLaunch fills the plan by reference and returns the error text; out is optional so
  // table rows can check only the error.
  auto resolve = [](const json& manifest, const std::string& capability, LaunchSpec* out = nullptr) {
    LaunchSpec plan;
    const std::string error = ResolveSignedLaunch(manifest, capability, plan);
    if (out) *out = plan;
    return error;
  };
  // A historical manifest with a .py entry and no launch table is inferred as a system-Python
  // script launch with the legacy flag set. Its transport follows the capability: stdio for
  // decode, ws for realtime.
  json py = BaseManifest();
  py["entry"] = "main.py";
  LaunchSpec plan;
  EXPECT_EQ(resolve(py, "decode", &plan), "");
  EXPECT_EQ(plan, S("", "", "", "main.py", {}, "stdio", true));
  EXPECT_EQ(resolve(py, "realtime", &plan), "");
  EXPECT_EQ(plan.transport, "ws");
  // Listing platforms makes the manifest non-historical, so system-Python inference is refused.
  json pyWithPlatforms = py;
  pyWithPlatforms["platforms"] = json::array({PluginPlatformName()});
  EXPECT_EQ(resolve(pyWithPlatforms, "decode"),
            "launch spec invalid: system Python inference requires a historical manifest without platforms");

  // A non-.py entry becomes the executable verbatim, Windows suffix included.
  json exe = BaseManifest();
  exe["entry"] = "bin/tool.exe";
  EXPECT_EQ(resolve(exe, "decode", &plan), "");
  EXPECT_EQ(plan.executable, "bin/tool.exe");

  // An explicit launch table is keyed by platform, then by capability. The decode transport
  // defaults to stdio and the legacy flag stays false.
  const std::string platform = PluginPlatformName();
  json launch = BaseManifest();
  launch["launch"] = {{platform, {{"decode", {{"interpreter", "py/python3"}, {"kind", "python"}, {"script", "m.py"}}}}}};
  EXPECT_EQ(resolve(launch, "decode", &plan), "");
  EXPECT_EQ(plan, S("", "py/python3", "python", "m.py", {}, "stdio"));

  auto withLaunch = [&](json value) {
    json m = BaseManifest();
    m["launch"] = value;
    return m;
  };
  // A missing platform key and a missing capability under the right platform both give this same
  // error.
  const std::string undeclared = "launch spec invalid: signed launch does not declare this platform/capability";
  // Narrowing capabilities to decode rejects realtime, which BaseManifest otherwise resolves.
  json onlyCaps = BaseManifest();
  onlyCaps["capabilities"] = {"decode"};
  json otherPlatforms = BaseManifest();
  otherPlatforms["platforms"] = {"windows"};
  struct Case {
    json manifest;
    std::string capability;
    std::string error;
  } cases[] = {
      {BaseManifest(), "export", "capability rejected"},
      {onlyCaps, "realtime", "capability rejected"},
      {otherPlatforms, "decode", "platform rejected"},
      {withLaunch({{"windows", {{"decode", {{"executable", "a"}}}}}}), "decode", undeclared},
      {withLaunch({{platform, {{"realtime", {{"executable", "a"}}}}}}), "decode", undeclared},
      {withLaunch({{platform, {{"decode", {{"script", "a.py"}, {"legacySystemInterpreter", "python"}}}}}}), "decode",
       "launch spec invalid: signed launch is not an object or contains a legacy override"},
      {withLaunch({{platform, {{"decode", "bin/tool"}}}}), "decode",
       "launch spec invalid: signed launch is not an object or contains a legacy override"},
      {withLaunch({{platform, {{"decode", {{"executable", "a"}, {"env", "x"}}}}}}), "decode",
       "launch spec invalid: signed launch contains an unsupported field"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve(c.manifest, c.capability), c.error) << c.manifest.dump();

  // Once permissions are present, each capability needs a native.execute grant whose resources
  // name the program. Realtime has no grant, and bin/other does not name bin/tool, so both are
  // denied. A legacy script is matched by its script path.
  const std::string denied = "launch permission denied: signed native.execute does not grant the selected program";
  json permitted = BaseManifest();  // entry bin/tool
  permitted["permissions"] = {{"decode", {{{"kind", "native.execute"}, {"resources", {"bin/tool"}}}}}};
  EXPECT_EQ(resolve(permitted, "decode"), "");
  EXPECT_EQ(resolve(permitted, "realtime"), denied);
  permitted["permissions"]["decode"][0]["resources"] = {"bin/other"};
  EXPECT_EQ(resolve(permitted, "decode"), denied);
  json legacyPermitted = py;
  legacyPermitted["permissions"] = {{"decode", {{{"kind", "native.execute"}, {"resources", {"main.py"}}}}}};
  EXPECT_EQ(resolve(legacyPermitted, "decode"), "");
}

// A hint's empty transport equals the capability's default (stdio for decode, ws for realtime).
// Args and the legacy flag must match exactly.
TEST(LaunchSpecEquals, DefaultTransportAndArguments) {
  const LaunchSpec hint = S("bin/tool");
  LaunchSpec signedSpec = hint;
  signedSpec.transport = "stdio";
  EXPECT_TRUE(LaunchSpecEquals(hint, signedSpec, "decode"));
  EXPECT_FALSE(LaunchSpecEquals(hint, signedSpec, "realtime"));
  signedSpec.transport = "ws";
  EXPECT_TRUE(LaunchSpecEquals(hint, signedSpec, "realtime"));
  LaunchSpec withArg = hint;
  withArg.args = {"x"};
  EXPECT_FALSE(LaunchSpecEquals(withArg, hint, "decode"));
  LaunchSpec legacy = hint;
  legacy.legacySystemInterpreter = true;
  EXPECT_FALSE(LaunchSpecEquals(legacy, hint, "decode"));
}

// Stages a signed package into the store, then reads back its signature. With a null hint,
// CheckSignedLaunch returns the signed spec. With a hint, the hint must equal that spec.
TEST_F(StoreTest, CheckSignedLaunchTiesPackageSignatureAndHint) {
  const json m = BaseManifest();
  const std::string zip = PackageZip(m);
  ASSERT_EQ(StagePluginPackage(StagePayload(SignFor(m, zip), zip).dump()), "");
  InstalledPackage package;
  ASSERT_TRUE(FindInstalledPackage("demo.plugin", Sha256Hex(zip), &package));

  LaunchSpec out;
  EXPECT_EQ(CheckSignedLaunch(package, "decode", nullptr, out), "");
  EXPECT_EQ(out.executable, "bin/tool");
  const LaunchSpec hint = S("bin/tool");
  // The hint has no transport, so under realtime it compares equal to the signed default ws.
  EXPECT_EQ(CheckSignedLaunch(package, "realtime", &hint, out), "");
  LaunchSpec other = hint;
  other.args = {"--x"};
  EXPECT_EQ(CheckSignedLaunch(package, "decode", &other, out), "signed launch mismatch");
  EXPECT_EQ(CheckSignedLaunch(package, "export", nullptr, out), "capability rejected");

  // The signature lives beside the version folder as <version>.signature.json. Unparsable content
  // gives "invalid"; an absent file gives "missing".
  const std::string signature = Root() + "/demo.plugin/1.0.0.signature.json";
  WriteAll(signature, "{");
  EXPECT_EQ(CheckSignedLaunch(package, "decode", nullptr, out), "package signature invalid");
  fs::remove(signature);
  EXPECT_EQ(CheckSignedLaunch(package, "decode", nullptr, out), "package signature missing");
  InstalledPackage escaping = package;
  escaping.version = "../demo.plugin/1.0.0";
  EXPECT_EQ(CheckSignedLaunch(escaping, "decode", nullptr, out), "package signature missing");
}

// The package folder holds an executable, a bundled interpreter and a script; a separate folder
// stands in for the system Python. bin/link points at a real /bin/sh, so the symlink refusal is
// not caused by a dangling target.
class ResolveLaunchCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder / "bin");
    fs::create_directories(folder / "py");
    WriteAll(folder / "bin/tool", "x");
    WriteAll(folder / "py/python3", "x");
    WriteAll(folder / "main.py", "x");
    WriteAll(python.str() + "/python3", "x");
    fs::create_symlink("/bin/sh", folder / "bin/link");
  }
  // Passing an empty system-Python path simulates a machine without one.
  ResolvedLaunch Resolve(const LaunchSpec& plan, const std::string& capability = "decode", bool withPython = true) {
    return ResolveLaunchCommand(folder.str(), plan, capability, withPython ? python.str() + "/python3" : "");
  }
  testsupport::TempFolder folder{"qv-launch-"};
  testsupport::TempFolder python{"qv-python-"};
};

TEST_F(ResolveLaunchCommandTest, CommandsAndRefusals) {
  // argv[0] is the absolute path inside the package folder. Arguments stay separate, so "b c"
  // needs no quoting. The working directory is the package folder.
  ResolvedLaunch r = Resolve(S("bin/tool", "", "", "", {"--a", "b c"}));
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.argv, (std::vector<std::string>{folder / "bin/tool", "--a", "b c"}));
  EXPECT_EQ(r.workingDirectory, folder.str());
  EXPECT_EQ(r.transport, "stdio");

  // A backslash in the interpreter path is read as a separator. Python always gets -E and -B
  // before the script.
  r = Resolve(S("", "py\\python3", "python", "main.py", {"x"}), "realtime");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.argv, (std::vector<std::string>{folder / "py/python3", "-E", "-B", folder / "main.py", "x"}));
  EXPECT_EQ(r.transport, "ws");
  // A legacy spec runs the system Python passed in, not anything inside the package folder.
  r = Resolve(S("", "", "", "main.py", {}, "stdio", true), "realtime");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.argv, (std::vector<std::string>{python.str() + "/python3", "-E", "-B", folder / "main.py"}));

  // The limits are at most 16 arguments, each 1 to 256 bytes, with no control bytes such as tab or
  // DEL. Non-ASCII UTF-8 is accepted. A symlink, a folder or an absent script all report
  // "executable missing", so only a regular, non-link file is launched.
  const std::vector<std::string> sixteen(16, "a");
  std::vector<std::string> seventeen(17, "a");
  struct Case {
    const char* what;
    LaunchSpec plan;
    std::string capability;
    std::string error;
    bool withPython = true;
  } cases[] = {
      {"capability", S("bin/tool"), "export", "capability rejected"},
      {"decode over ws", S("bin/tool", "", "", "", {}, "ws"), "decode", "decode transport"},
      {"realtime transport", S("bin/tool", "", "", "", {}, "pipe"), "realtime", "transport rejected"},
      {"neither", LaunchSpec{}, "decode", "launch rejected"},
      {"both", S("bin/tool", "py/python3", "python", "main.py"), "decode", "launch rejected"},
      {"interpreter without script", S("", "py/python3", "python"), "decode", "launch rejected"},
      {"kind", S("", "py/python3", "node", "main.py"), "decode", "launch rejected"},
      {"16 args", S("bin/tool", "", "", "", sixteen), "decode", ""},
      {"17 args", S("bin/tool", "", "", "", seventeen), "decode", "argument rejected"},
      {"256 bytes", S("bin/tool", "", "", "", {std::string(256, 'a')}), "decode", ""},
      {"257 bytes", S("bin/tool", "", "", "", {std::string(257, 'a')}), "decode", "argument rejected"},
      {"empty arg", S("bin/tool", "", "", "", {""}), "decode", "argument rejected"},
      {"tab", S("bin/tool", "", "", "", {"a\tb"}), "decode", "argument rejected"},
      {"DEL", S("bin/tool", "", "", "", {"a\x7F"}), "decode", "argument rejected"},
      {"UTF-8", S("bin/tool", "", "", "", {"caf\xC3\xA9"}), "decode", ""},
      {"unsafe executable", S("../bin/tool"), "decode", "path rejected"},
      {"unsafe script", S("", "py/python3", "python", "/main.py"), "decode", "path rejected"},
      {"unsafe interpreter", S("", "C:/python", "python", "main.py"), "decode", "path rejected"},
      {"no such executable", S("bin\\tool.EXE"), "decode", "executable missing"},
      {"symlinked executable", S("bin/link"), "decode", "executable missing"},
      {"folder as executable", S("bin"), "decode", "executable missing"},
      {"no such script", S("", "py/python3", "python", "other.py"), "decode", "executable missing"},
      {"no system python", S("", "", "", "main.py", {}, "", true), "decode", "interpreter missing", false},
  };
  for (const Case& c : cases) {
    r = Resolve(c.plan, c.capability, c.withPython);
    EXPECT_EQ(r.error, c.error) << c.what;
    // Every refusal leaves argv empty, so a caller cannot start a half-built command.
    if (!c.error.empty()) {
      EXPECT_TRUE(r.argv.empty()) << c.what;
    }
  }
}

TEST(WindowsCommandLine, Quoting) {
  struct Case {
    std::string argument, written;
  } cases[] = {
      {"", R"("")"},
      {"abc", "abc"},
      {"a b", R"("a b")"},
      {"a\"b", R"("a\"b")"},
      {R"(C:\dir with space\)", R"("C:\dir with space\\")"},
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {R"(C:\x)", R"(C:\x)"},
      {"tab\there", "\"tab\there\""},
      {R"(a\b c\\)", R"("a\b c\\\\")"},
      {"\"", R"("\"")"},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteWindowsArgument(c.argument), c.written) << c.argument;
  // Quoted arguments are joined by single spaces. An empty argument stays as "" so its position is
  // kept.
  EXPECT_EQ(BuildWindowsCommandLine({"C:\\p y\\tool.exe", "", "-x", "a\"b"}), R"("C:\p y\tool.exe" "" -x "a\"b")");
  EXPECT_EQ(BuildWindowsCommandLine({}), "");
}

// BMS codes are found anywhere in the text and in either case; when both no_channels and
// no_time_axis appear, no_time_axis is chosen. Other codes match exact lowercase texts, so "Launch
// Rejected" gets no code. Only "interpreter missing" has its message rewritten. Unknown text keeps
// its message with an empty code.
TEST(ClassifyLaunchFailure, Table) {
  struct Case {
    std::string text, code, message;
  } cases[] = {
      {R"({"error":"BMS_LIVE_LINK"})", "bms_live_link", R"({"error":"BMS_LIVE_LINK"})"},
      {"decoder said BMS_NO_TIME_AXIS", "bms_no_time_axis", "decoder said BMS_NO_TIME_AXIS"},
      {"bms_no_channels and bms_no_time_axis", "bms_no_time_axis", "bms_no_channels and bms_no_time_axis"},
      {"x bms_no_channels", "bms_no_channels", "x bms_no_channels"},
      {"interpreter missing", "plugin_update_required", "system Python was not found via the py launcher or the registry"},
      {"launch rejected", "launch_spec_invalid", "launch rejected"},
      {"decode transport", "launch_spec_invalid", "decode transport"},
      {"launch spec invalid: x", "launch_spec_invalid", "launch spec invalid: x"},
      {"launch missing: decode payload has no launch object", "launch_missing",
       "launch missing: decode payload has no launch object"},
      {"manifest has no launch", "launch_missing", "manifest has no launch"},
      {"permission rejected", "launch_permission_denied", "permission rejected"},
      {"package manifest invalid", "package_manifest_mismatch", "package manifest invalid"},
      {"package signature storage failed", "package_signature_invalid", "package signature storage failed"},
      {"package tampered", "package_signature_invalid", "package tampered"},
      {"package hash mismatch", "package_signature_invalid", "package hash mismatch"},
      {"platform rejected", "platform_rejected", "platform rejected"},
      {"signed launch mismatch", "launch_manifest_mismatch", "signed launch mismatch"},
      {"capability rejected", "launch_capability_denied", "capability rejected"},
      {"executable missing", "launch_executable_missing", "executable missing"},
      {"package runtime rejected", "", "package runtime rejected"},
      {"package zip invalid", "", "package zip invalid"},
      {"Launch Rejected", "", "Launch Rejected"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    const LaunchFailure f = ClassifyLaunchFailure(c.text);
    EXPECT_EQ(f.code, c.code) << c.text;
    EXPECT_EQ(f.message, c.message) << c.text;
  }
  // LogLaunchRejected hands back the reason it is given, so a caller can log and return it in one
  // expression.
  EXPECT_EQ(LogLaunchRejected("why"), "why");
}

}  // namespace
