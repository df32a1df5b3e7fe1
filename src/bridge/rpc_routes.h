#pragma once
// The dispatcher's route table: request type -> row. Each subsystem registers its own rows at
// start-up (its RegisterRows function, called by the composition root), so no file holds every
// request type. A type registered again replaces the earlier row: the placeholder rows of
// subsystems still to come are registered first and give way to the real ones.
//
// Threads: rows are registered on the UI thread before the page connects; afterwards the table
// is only read, by the UI connection's thread.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "bridge/rpc_outlet.h"

// One page request as a row sees it. Replies go to the outlet, which a worker may keep.
struct RpcRequest {
  const nlohmann::json& id;
  const std::string& type;
  const nlohmann::json& payload;
  const RpcOutletPtr& outlet;

  void Reply(const nlohmann::json& data) const;
  // The reply and then the binary frame it announces, sent together. dataJson is the reply's
  // data already written as compact JSON (sorted keys, as DumpCompact writes it): a row that
  // answers many small requests writes it without building a document.
  void ReplyThenBinary(std::string_view dataJson, const uint8_t* bytes, size_t length) const;
  // The same with the binary payload made of head and then pipeBytes moved from the pipe
  // (RpcOutlet::SendTextThenBinaryFromPipe); false when it was not sent whole.
  bool ReplyThenBinaryFromPipe(std::string_view dataJson, const uint8_t* head, size_t headLength, int pipeFd,
                               size_t pipeBytes) const;
  void ReplyError(const std::string& error) const;
  // The answer of a type no row handles.
  void ReplyNotImplemented() const;
};

class RpcRouteTable {
 public:
  using Row = std::function<void(const RpcRequest&)>;
  // largestRequest: the longest request text (the whole message) the row must be able to take,
  // for a row whose requests can exceed the bridge's usual message limit; 0 for the others.
  void Register(std::initializer_list<const char*> types, const Row& row, uint64_t largestRequest = 0);
  // A row whose work is brief and bounded (a table lookup, one bounded read): answers to a
  // burst of requests that are already sent may wait for it and leave together with its own.
  // Before any other row they are pushed out, so no answer waits for long work.
  void RegisterBrief(std::initializer_list<const char*> types, const Row& row);
  // The row for type, or null; *brief tells whether it was registered as brief.
  const Row* Find(const std::string& type, bool* brief = nullptr) const;
  // The largest request any row named: the page's connection must admit it.
  uint64_t LargestRequestBytes() const { return largestRequest_; }

 private:
  struct Entry {
    Row row;
    bool brief = false;
  };
  std::unordered_map<std::string, Entry> rows_;
  uint64_t largestRequest_ = 0;
};

// Builds {"id": id, key: value} compact with sorted keys; key is "data" or "error".
std::string MakeRpcReply(const nlohmann::json& id, const char* key, const nlohmann::json& value);
// The same with the value given as its compact JSON text, which is taken as it is.
std::string MakeRpcReplyFromJsonText(const nlohmann::json& id, const char* key, std::string_view valueJson);
