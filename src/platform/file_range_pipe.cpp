#include "platform/file_range_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

bool FileRangePipe::Open() {
  if (read_) return true;
  int fds[2];
  // Both ends non-blocking: a load that would overfill the pipe fails instead of waiting for a
  // reader that is this same thread.
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  read_.Reset(fds[0]);
  write_.Reset(fds[1]);
  const long page = sysconf(_SC_PAGESIZE);
  const int capacity = fcntl(write_.get(), F_GETPIPE_SZ);
  page_ = page > 0 ? static_cast<size_t>(page) : 0;
  slots_ = page_ > 0 && capacity > 0 ? static_cast<size_t>(capacity) / page_ : 0;
  return true;
}

bool FileRangePipe::Fits(uint64_t offset, size_t length) {
  if (!Open()) return false;
  if (length == 0) return true;
  if (slots_ == 0) return false;
  const uint64_t pages = (offset % page_ + length + page_ - 1) / page_;
  return pages <= slots_;
}

bool FileRangePipe::Load(int fileFd, uint64_t offset, size_t length) {
  if (!Open()) return false;
  off64_t at = static_cast<off64_t>(offset);
  for (size_t left = length; left > 0;) {
    const ssize_t n = splice(fileFd, &at, write_.get(), nullptr, left, SPLICE_F_NONBLOCK);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {  // the end of the file, an error, or a full pipe
      Reset();
      return false;
    }
    left -= static_cast<size_t>(n);
  }
  return true;
}

void FileRangePipe::Reset() {
  read_.Reset();
  write_.Reset();
  slots_ = 0;
}

}  // namespace platform
