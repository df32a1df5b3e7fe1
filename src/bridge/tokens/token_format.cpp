/*
 * Parses and checks the signed texts of the token system: compact three-part tokens whose header
 * and payload are base64url JSON, and revocation lists that carry their own signature as a member.
 * Every JSON text passes the nesting scan before it is parsed, so a deeply nested input is
 * rejected before parsing starts. A token is accepted only when its exact header, its Ed25519
 * signature over the first two parts and its issuer all match. A list is accepted only when its
 * kid matches and its signature covers its own dump without "sig". The helpers read members by
 * type and return empty, false or a saturated sum instead of throwing.
 */
#include "bridge/tokens/token_format.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "bridge/tokens/base64url.h"

using nlohmann::json;

namespace tokens {

namespace {

// Far beyond any token or list the issuer writes, well within the stack of every thread.
constexpr size_t kMaxJsonDepth = 64;

bool NestingWithin(std::string_view text, size_t maxDepth) { return NestingExceededAt(text, maxDepth) == 0; }

}  // namespace

// Returns the 1-based offset of the opening bracket that takes the depth past maxDepth, else 0;
// for example "[[[" with maxDepth 2 gives 3. Brackets inside strings do not count, and a closing
// bracket at depth 0 is ignored.
size_t NestingExceededAt(std::string_view text, size_t maxDepth) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return i + 1;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return 0;
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  // Overflow needs a and b of the same sign, so the sign of b picks the bound: INT64_MAX + 1 gives
  // INT64_MAX, and INT64_MIN + -1 gives INT64_MIN.
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

bool IsArmableTokenText(std::string_view token) {
  // Accepts 16 to 4096 bytes drawn only from the base64url alphabet and the dot.
  if (token.size() < 16 || token.size() > 4096) return false;
  return std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

std::string StringMember(const json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

bool ReadInt64Member(const json& object, const char* key, int64_t& out) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  if (it == object.end()) return false;
  // Tested before the signed branch, which also matches unsigned values, so a value above
  // INT64_MAX is rejected rather than converted; floats, strings and missing members give false
  // and leave out unchanged.
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(v);
    return true;
  }
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return true;
  }
  return false;
}

bool ParseJsonText(std::string_view text, json& out) {
  if (!NestingWithin(text, kMaxJsonDepth)) return false;
  out = ParseJsonOrDiscarded(text);
  return !out.is_discarded();
}

bool VerifySignedToken(const std::string& token, const Ed25519PublicKey& key, const std::string& issuer,
                       json& payload) {
  // Exactly two dots, so both finds below succeed and the parts are header, payload and signature.
  if (std::count(token.begin(), token.end(), '.') != 2) return false;
  const size_t dot1 = token.find('.');
  const size_t dot2 = token.find('.', dot1 + 1);
  // Everything up to the second dot is signed; a longer message would fail the signature anyway.
  if (dot2 > kMaxSignedMessageBytes) return false;
  std::string headerText, payloadText, signature;
  const std::string_view text(token);
  if (!Base64UrlDecode(text.substr(0, dot1), headerText) ||
      !Base64UrlDecode(text.substr(dot1 + 1, dot2 - dot1 - 1), payloadText) ||
      !Base64UrlDecode(text.substr(dot2 + 1), signature) || signature.size() != 64) {
    return false;
  }
  json header;
  if (!ParseJsonText(headerText, header) || !ParseJsonText(payloadText, payload)) return false;
  // The size check rejects any extra member, and a missing alg, typ or kid reads as empty and
  // fails the value checks below.
  if (!header.is_object() || header.size() != 3) return false;
  for (const char* member : {"alg", "typ", "kid"}) {
    if (header.contains(member) && !header[member].is_string()) return false;
  }
  if (StringMember(header, "alg") != "EdDSA" || StringMember(header, "typ") != "qvn-cap+jwt" ||
      StringMember(header, "kid") != "rpc-cap") {
    return false;
  }
  // The signature covers the received header and payload text, not a re-serialization of the
  // parsed JSON.
  if (!VerifyEd25519(key, signature, text.substr(0, dot2))) return false;
  if (!payload.is_object()) return false;
  auto iss = payload.find("iss");
  return iss != payload.end() && iss->is_string() && iss->get<std::string>() == issuer;
}

// Reads jti from the payload part without checking the signature, so the result reflects only the
// token text; any decode or parse failure gives an empty string.
std::string TokenPayloadJti(const std::string& token) {
  const size_t dot1 = token.find('.');
  if (dot1 == std::string::npos) return "";
  const size_t dot2 = token.find('.', dot1 + 1);
  if (dot2 == std::string::npos) return "";
  std::string payloadText;
  json payload;
  if (!Base64UrlDecode(std::string_view(token).substr(dot1 + 1, dot2 - dot1 - 1), payloadText) ||
      !ParseJsonText(payloadText, payload)) {
    return "";
  }
  return StringMember(payload, "jti");
}

bool ParseSignedRevocationList(const std::string& text, const Ed25519PublicKey& key, SignedRevocationList& out) {
  json list;
  if (!ParseJsonText(text, list) || !list.is_object()) return false;
  auto kid = list.find("kid");
  if (kid != list.end() && !kid->is_string()) return false;
  // A missing kid also fails here, since StringMember returns empty for it.
  if (StringMember(list, "kid") != "rpc-cap") return false;
  auto sig = list.find("sig");
  if (sig == list.end() || !sig->is_string()) return false;
  std::string signature;
  if (!Base64UrlDecode(sig->get<std::string>(), signature) || signature.size() != 64) return false;

  // The issuer signs the compact dump of the list without "sig"; the parsed strings are valid UTF-8,
  // so the dump cannot throw, but a failure must still only reject the list.
  list.erase("sig");
  std::string message;
  try {
    // The dump is compact and nlohmann::json keeps object keys sorted, so the message does not
    // depend on the member order of the received text.
    message = list.dump();
  } catch (const json::exception&) {
    return false;
  }
  if (!VerifyEd25519(key, signature, message)) return false;

  // Filled from scratch: a non-array jtis is ignored, but a single non-string entry rejects the
  // whole list.
  out = SignedRevocationList{};
  auto jtis = list.find("jtis");
  if (jtis != list.end() && jtis->is_array()) {
    for (const auto& item : *jtis) {
      if (!item.is_string()) return false;
      out.jtis.push_back(item.get<std::string>());
    }
  }
  // A clock or revision that does not fit int64 is malformed rather than wrapped.
  if (list.contains("serverNowMs") && list["serverNowMs"].is_number_integer() &&
      !ReadInt64Member(list, "serverNowMs", out.serverNowMs)) {
    return false;
  }
  if (list.contains("rev") && list["rev"].is_number_integer() && !ReadInt64Member(list, "rev", out.rev)) {
    return false;
  }
  return true;
}

}  // namespace tokens
