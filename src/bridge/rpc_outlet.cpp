/*
 * Forwards each send to the matching callback of the target under a shared lock, so many senders
 * can run at once, while Detach takes the lock exclusively. Each method first checks detached_ and
 * whether the needed callback is set, and returns false (0 for Generation, nothing for PushHeld)
 * when either is missing. A sender that already holds the shared lock finishes before Detach can
 * proceed.
 */
#include "bridge/rpc_outlet.h"

#include <mutex>

bool RpcOutlet::SendText(const std::string& text) {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  if (detached_ || !target_.sendText) return false;
  return target_.sendText(text);
}

bool RpcOutlet::SendBinary(const uint8_t* bytes, size_t length) {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  if (detached_ || !target_.sendBinary) return false;
  return target_.sendBinary(bytes, length);
}

bool RpcOutlet::SendTextThenBinary(const std::string& text, const uint8_t* bytes, size_t length) {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  if (detached_) return false;
  // Without a combined callback the two frames go as separate sends; the binary frame is sent only
  // when the text send returned true, and false results when either fails.
  if (target_.sendTextThenBinary) return target_.sendTextThenBinary(text, bytes, length);
  if (!target_.sendText || !target_.sendBinary) return false;
  return target_.sendText(text) && target_.sendBinary(bytes, length);
}

bool RpcOutlet::SendsFromPipe() {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return !detached_ && target_.sendTextThenBinaryFromPipe;
}

bool RpcOutlet::SendTextThenBinaryFromPipe(const std::string& text, const uint8_t* head, size_t headLength,
                                           int pipeFd, size_t pipeBytes) {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  if (detached_ || !target_.sendTextThenBinaryFromPipe) return false;
  return target_.sendTextThenBinaryFromPipe(text, head, headLength, pipeFd, pipeBytes);
}

uint64_t RpcOutlet::Generation() {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  // 0 is returned both when detached and when the target has no generation callback.
  if (detached_ || !target_.generation) return 0;
  return target_.generation();
}

void RpcOutlet::PushHeld() {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  if (!detached_ && target_.pushHeld) target_.pushHeld();
}

void RpcOutlet::Detach() {
  Target dropped;
  {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    detached_ = true;
    // The old target is moved out under the lock but destroyed when dropped leaves scope, after
    // the lock is released, so whatever its callbacks captured is freed without holding the lock.
    dropped = std::move(target_);
    // A moved-from std::function is valid but unspecified, so the target is reset explicitly to
    // leave every callback empty.
    target_ = Target{};
  }
}
