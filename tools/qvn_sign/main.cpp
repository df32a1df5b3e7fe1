// qvn_sign: signs capability tokens, view tokens, revocation lists and plugin packages with the development keys,
// for tests and for trying the host by hand.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "package_signer.h"
#include "token_minter.h"

namespace {

const char kUsage[] =
    "usage: qvn_sign [--key SEED_FILE] [--issuer ISS] [--now SECONDS] COMMAND ARGS\n"
    "  cap '<claims JSON>'          capability token; fills iss, nbf, exp (+3600 s) and jti when missing\n"
    "  view '<claims JSON>'         view token; also fills cap \"view\", iat and scope [\"live.subscribe\"]\n"
    "  revocations '<list JSON>'    signed revocation list; fills kid \"rpc-cap\" when missing\n"
    "  raw '<header>' '<payload>'   signs the two texts exactly as given\n"
    "  package DIR [OUT.zip]        zips DIR (its plugin.json is the manifest), signs the manifest\n"
    "                               with the package key and prints the stagePluginPackage payload;\n"
    "                               with OUT.zip, also writes the zip there\n"
    "  pubkey                       prints the key's public half (hex)\n";

// Every error exits with 2, the same code as a usage error.
int Fail(const std::string& message) {
  std::fprintf(stderr, "qvn_sign: %s\n", message.c_str());
  return 2;
}

// Writes bytes to path; false with error naming the cause when the file cannot be opened, written
// or flushed (a full disk often shows only at the close).
bool WriteWholeFile(const std::string& path, const std::string& bytes, std::string& error) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  bool ok = out != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  // errno is taken right after fwrite, or after a failed fopen, so the message names that cause.
  // The errno from fclose replaces it only when the write itself went well.
  int cause = errno;
  if (out != nullptr && std::fclose(out) != 0 && ok) {
    ok = false;
    cause = errno;
  }
  if (!ok) error = "cannot write " + path + ": " + std::strerror(cause);
  return ok;
}

// Parsing without exceptions gives a discarded value on bad text, and only an object is accepted,
// so "[]" or "1" also fail.
bool ParseObject(const std::string& text, nlohmann::json& out) {
  out = nlohmann::json::parse(text, nullptr, false);
  return !out.is_discarded() && out.is_object();
}

}  // namespace

int main(int argc, char** argv) {
  std::string keyFile;
  std::string issuer = QV_DEV_ISSUER;
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Options may appear anywhere and take the next argument; one given last without a value falls
    // through and becomes an ordinary argument.
    if ((a == "--key" || a == "--issuer" || a == "--now") && i + 1 < argc) {
      const std::string value = argv[++i];
      if (a == "--key") keyFile = value;
      if (a == "--issuer") issuer = value;
      if (a == "--now") {
        try {
          // stoll takes a leading number and ignores what follows it, so "12abc" gives 12; only
          // text with no leading number, or a number out of range, reaches the catch.
          now = std::stoll(value);
        } catch (const std::exception&) {
          return Fail("--now needs whole seconds");
        }
      }
    } else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      args.push_back(a);
    }
  }
  if (args.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  const std::string& command = args[0];
  // Without --key, the package command uses the package seed and every other command uses the
  // issuer seed.
  if (keyFile.empty()) keyFile = command == "package" ? QV_DEV_PACKAGE_SEED_FILE : QV_DEV_ISSUER_SEED_FILE;
  qvsign::SigningKey key;
  std::string error;
  if (!qvsign::LoadSigningKey(keyFile, key, error)) return Fail(error);

  nlohmann::json object;
  // Each command checks its exact argument count; any other count, or an unknown command, prints
  // usage and exits with 2.
  if (command == "pubkey" && args.size() == 1) {
    std::printf("%s\n", qvsign::HexOf(key.publicKey.data(), key.publicKey.size()).c_str());
  } else if ((command == "cap" || command == "view") && args.size() == 2) {
    if (!ParseObject(args[1], object)) return Fail("claims must be a JSON object");
    if (command == "cap") {
      qvsign::FillCapDefaults(object, issuer, now);
    } else {
      qvsign::FillViewDefaults(object, issuer, now);
    }
    std::printf("%s\n", qvsign::MintToken(key, object).c_str());
  } else if (command == "revocations" && args.size() == 2) {
    if (!ParseObject(args[1], object)) return Fail("the list must be a JSON object");
    // An existing kid is kept as given.
    if (!object.contains("kid")) object["kid"] = "rpc-cap";
    std::printf("%s\n", qvsign::SignRevocationList(key, object).dump().c_str());
  } else if (command == "package" && (args.size() == 2 || args.size() == 3)) {
    std::string zipBytes;
    if (!qvsign::BuildStagePayload(key, args[1], object, zipBytes, error)) return Fail(error);
    // The zip is written only after the payload is built, and the payload is printed only if that
    // write succeeded.
    if (args.size() == 3 && !WriteWholeFile(args[2], zipBytes, error)) return Fail(error);
    std::printf("%s\n", object.dump().c_str());
  } else if (command == "raw" && args.size() == 3) {
    std::printf("%s\n", qvsign::SignTokenText(key, args[1], args[2]).c_str());
  } else {
    std::fputs(kUsage, stderr);
    return 2;
  }
  return 0;
}
