/*
 * Runs the signer tool as its own process through the shell and checks that what it prints is
 * accepted by the registry that TokenTest sets up. The tool is given the development issuer seed,
 * the test's issuer and a fixed clock. It is checked for a revocation list, a capability token, a
 * view token and its public key. Claims that are not JSON must make it exit with a nonzero status.
 */
#include <cstdio>
#include <string>

#include "support/token_test_support.h"

using nlohmann::json;

namespace {

// One word for the shell, whatever text holds (spaces, quotes).
std::string ShellWord(const std::string& text) {
  std::string quoted = "'";
  // Each single quote ends the quoted run, adds an escaped quote and starts a new run, so it's
  // becomes 'it'\''s', which the shell reads back as one word.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs the signer with arguments and returns its standard output.
std::string RunSigner(const std::vector<std::string>& args, int& status) {
  std::string command = ShellWord(QV_SIGN_TOOL);
  for (const auto& a : args) command += " " + ShellWord(a);
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // The output is read to its end before pclose, and status is the wait status pclose reports, so
  // 0 means the tool exited normally with code 0.
  status = pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

TEST_F(TokenTest, SignerToolMintsWhatTheRegistryAccepts) {
  const std::string keyFile = QV_TEST_FIXTURES "/keys/issuer-dev.seed";
  const std::vector<std::string> common = {"--key", keyFile, "--issuer", kIssuer, "--now", std::to_string(kNow)};
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), common.begin(), common.end());
    int status = 0;
    std::string out = RunSigner(args, status);
    EXPECT_EQ(status, 0) << out;
    return out;
  };

  const std::string list = run({"revocations", R"({"rev":1,"jtis":[],"serverNowMs":1})"});
  EXPECT_EQ(registry->ApplyRevocations(list).code, "") << list;

  const std::string cap =
      run({"cap", json{{"aud", OnlineAudience()}, {"sub", "user:u1/plugin:p1"}, {"pkg", kPkg}, {"cap", "realtime"},
                       {"scope", {"rt.publish:p1"}}}
                      .dump()});
  CapabilityClaims claims;
  EXPECT_EQ(registry->VerifyCapToken(cap, Expect(kNow, true), &claims), "") << cap;
  // The claims gave no exp, so the tool filled it as --now plus 3600 seconds.
  EXPECT_EQ(claims.exp, kNow + 3600);
  EXPECT_EQ(claims.jti.size(), 32u);

  const std::string view = run({"view", json{{"aud", OnlineAudience()}, {"sub", "user:viewer"}}.dump()});
  EXPECT_EQ(registry->VerifyViewToken(view, kNow, true), "") << view;

  EXPECT_EQ(run({"pubkey"}), qvsign::HexOf(key.publicKey.data(), key.publicKey.size()));

  int status = 0;
  // Without the common arguments the tool falls back to its own clock and issuer; the claims text
  // does not parse, so the exit status is nonzero.
  RunSigner({"--key", keyFile, "cap", "not json"}, status);
  EXPECT_NE(status, 0);
}
