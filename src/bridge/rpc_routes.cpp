/*
 * Builds reply texts as compact JSON objects of exactly two members, the id and either data or
 * error, and keeps the map from request type to row that the dispatcher searches. Each RpcRequest
 * reply method builds its text with one of the two MakeRpcReply functions and hands it to the
 * outlet, doing nothing when the request carries no outlet. Register and RegisterBrief overwrite
 * any earlier entry for a type; only Register can raise the recorded largest request.
 */
#include "bridge/rpc_routes.h"

#include <algorithm>
#include <cstring>

#include "base/json.h"

namespace {

// The object's compact dump written out member by member, so the value is not copied into a
// reply object first. The members go in the object's order: "data" and "error" sort before
// "id".
template <typename AppendValue>
std::string BuildRpcReply(const nlohmann::json& id, const char* key, size_t valueBytes, AppendValue&& appendValue) {
  std::string reply;
  // Only the text variant knows the value's size up front; MakeRpcReply passes 0, and the string
  // then grows as it is written.
  if (valueBytes > 0) reply.reserve(valueBytes + 32);  // the id of a page's request is short
  reply += '{';
  auto name = [&reply](const char* member) {
    // The first member follows the lone '{' (size 1), so only later members are preceded by a
    // comma.
    if (reply.size() > 1) reply += ',';
    reply += '"';
    reply += member;
    reply += "\":";
  };
  // strcmp orders bytes the way a sorted dump does: "data" and "error" come before "id", so the
  // value is written first; a key sorting after "id" would be written last.
  const bool keyFirst = std::strcmp(key, "id") < 0;
  if (keyFirst) {
    name(key);
    appendValue(reply);
  }
  name("id");
  AppendCompactJson(id, reply);
  if (!keyFirst) {
    name(key);
    appendValue(reply);
  }
  reply += '}';
  return reply;
}

}  // namespace

std::string MakeRpcReply(const nlohmann::json& id, const char* key, const nlohmann::json& value) {
  return BuildRpcReply(id, key, 0, [&value](std::string& out) { AppendCompactJson(value, out); });
}

std::string MakeRpcReplyFromJsonText(const nlohmann::json& id, const char* key, std::string_view valueJson) {
  return BuildRpcReply(id, key, valueJson.size(), [valueJson](std::string& out) { out += valueJson; });
}

void RpcRequest::Reply(const nlohmann::json& data) const {
  if (outlet) outlet->SendText(MakeRpcReply(id, "data", data));
}

void RpcRequest::ReplyThenBinary(std::string_view dataJson, const uint8_t* bytes, size_t length) const {
  if (outlet) outlet->SendTextThenBinary(MakeRpcReplyFromJsonText(id, "data", dataJson), bytes, length);
}

bool RpcRequest::ReplyThenBinaryFromPipe(std::string_view dataJson, const uint8_t* head, size_t headLength,
                                         int pipeFd, size_t pipeBytes) const {
  // Unlike the other replies this reports the outcome: false with no outlet, or when the outlet
  // declined or failed the send.
  return outlet && outlet->SendTextThenBinaryFromPipe(MakeRpcReplyFromJsonText(id, "data", dataJson), head,
                                                      headLength, pipeFd, pipeBytes);
}

void RpcRequest::ReplyError(const std::string& error) const {
  if (outlet) outlet->SendText(MakeRpcReply(id, "error", error));
}

void RpcRequest::ReplyNotImplemented() const { ReplyError("not implemented in qvn_native_win yet: " + type); }

void RpcRouteTable::Register(std::initializer_list<const char*> types, const Row& row, uint64_t largestRequest) {
  for (const char* type : types) rows_[type] = Entry{row, false};
  // The figure only ever grows: re-registering a type with a smaller value, or replacing its row
  // through RegisterBrief, leaves it where it was.
  largestRequest_ = std::max(largestRequest_, largestRequest);
}

void RpcRouteTable::RegisterBrief(std::initializer_list<const char*> types, const Row& row) {
  for (const char* type : types) rows_[type] = Entry{row, true};
}

const RpcRouteTable::Row* RpcRouteTable::Find(const std::string& type, bool* brief) const {
  auto it = rows_.find(type);
  // *brief is false for an unknown type.
  if (brief) *brief = it != rows_.end() && it->second.brief;
  return it == rows_.end() ? nullptr : &it->second.row;
}
