#pragma once
// A pipe that holds a range of a file by reference. splice(2) puts the file's cached pages into
// the pipe without copying them, and a socket send from the pipe (net::SendAllFromPipe) hands
// the same pages on, so the range reaches the peer without passing through this process's
// memory. The range is loaded whole before anything is sent: a file that gives less fails the
// load while the caller can still answer with an error instead of a cut-off frame.
//
// Threads: one owner, never shared; it owns both ends of the pipe.
// Invariant: the pipe is empty, or holds exactly the range of the last successful Load until
// the send that consumes it. A failed load, or a send that may have stopped early, is followed
// by Reset, which replaces the pipe, so no stale byte can precede a later range.
#include <cstddef>
#include <cstdint>

#include "platform/unique_fd.h"

namespace platform {

class FileRangePipe {
 public:
  // Whether a range of length bytes at offset always fits: each cached page of it takes one of
  // the pipe's slots. False when no pipe can be had.
  bool Fits(uint64_t offset, size_t length);
  // Moves the range into the (empty) pipe. False, with the pipe reset, when the file gives less
  // than the range or the move fails; the caller reads the range another way or answers with
  // the error.
  bool Load(int fileFd, uint64_t offset, size_t length);
  // The read end, for the send that consumes a loaded range.
  int readFd() const { return read_.get(); }
  // Drops the pipe with whatever it holds; the next Fits makes a new one.
  void Reset();

 private:
  bool Open();

  UniqueFd read_;
  UniqueFd write_;
  size_t page_ = 0;   // bytes of a cached page
  size_t slots_ = 0;  // pages the pipe holds
};

}  // namespace platform
