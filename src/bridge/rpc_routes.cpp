#include "bridge/rpc_routes.h"

#include <algorithm>
#include <cstring>

#include "base/json.h"

std::string MakeRpcReply(const nlohmann::json& id, const char* key, const nlohmann::json& value) {
  // The object's compact dump written out member by member, so the value is not copied into
  // a reply object first. The members go in the object's order: "data" and "error" sort
  // before "id".
  std::string reply = "{";
  auto member = [&reply](const char* name, const nlohmann::json& member) {
    if (reply.size() > 1) reply += ',';
    reply += '"';
    reply += name;
    reply += "\":";
    AppendCompactJson(member, reply);
  };
  const bool keyFirst = std::strcmp(key, "id") < 0;
  if (keyFirst) member(key, value);
  member("id", id);
  if (!keyFirst) member(key, value);
  reply += '}';
  return reply;
}

void RpcRequest::Reply(const nlohmann::json& data) const {
  if (outlet) outlet->SendText(MakeRpcReply(id, "data", data));
}

void RpcRequest::ReplyThenBinary(const nlohmann::json& data, const uint8_t* bytes, size_t length) const {
  if (outlet) outlet->SendTextThenBinary(MakeRpcReply(id, "data", data), bytes, length);
}

void RpcRequest::ReplyError(const std::string& error) const {
  if (outlet) outlet->SendText(MakeRpcReply(id, "error", error));
}

void RpcRequest::ReplyNotImplemented() const { ReplyError("not implemented in qvn_native_win yet: " + type); }

void RpcRouteTable::Register(std::initializer_list<const char*> types, const Row& row, uint64_t largestRequest) {
  for (const char* type : types) rows_[type] = Entry{row, false};
  largestRequest_ = std::max(largestRequest_, largestRequest);
}

void RpcRouteTable::RegisterBrief(std::initializer_list<const char*> types, const Row& row) {
  for (const char* type : types) rows_[type] = Entry{row, true};
}

const RpcRouteTable::Row* RpcRouteTable::Find(const std::string& type, bool* brief) const {
  auto it = rows_.find(type);
  if (brief) *brief = it != rows_.end() && it->second.brief;
  return it == rows_.end() ? nullptr : &it->second.row;
}
