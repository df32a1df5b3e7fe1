#include "platform/file_range_pipe.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/files.h"
#include "platform/net.h"
#include "support/temp_folder.h"

namespace net = platform::net;

namespace {

// A file of known bytes, a pipe to load its ranges into and a connected pair of loopback
// sockets to send them over, as the page's connection does.
class FileRangePipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    slots = static_cast<size_t>(fcntl(fds[0], F_GETPIPE_SZ)) / page;
    close(fds[0]);
    close(fds[1]);
    for (size_t i = 0; i < (slots + 2) * page; ++i) content.push_back(static_cast<char>(i * 31 + (i >> 12)));
    const std::string path = folder / "pack.bin";
    ASSERT_TRUE(platform::WriteFileAtomic(path, content, 0600, false));
    file.Reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file);
    Connect();
  }

  // A new pair of connected sockets.
  void Connect() {
    uint16_t port = 0;
    platform::UniqueFd listener(net::ListenLoopback(4, &port));
    sender.Reset(net::ConnectLoopback(port));
    ASSERT_EQ(net::WaitReadable(listener.get(), -1, 10000), net::WaitResult::Ready);
    receiver.Reset(net::AcceptConnection(listener.get()));
    ASSERT_TRUE(sender && receiver);
  }

  // Sends what the pipe holds of a loaded range and gives what arrives.
  std::string SendLoaded(size_t length) {
    if (!net::SendAllFromPipe(sender.get(), rangePipe.readFd(), length)) return "<send failed>";
    std::string received(length, '\0');
    for (size_t done = 0; done < length;) {
      const ssize_t n = net::Receive(receiver.get(), received.data() + done, length - done);
      if (n <= 0) return "<receive failed>";
      done += static_cast<size_t>(n);
    }
    return received;
  }

  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t slots = 0;
  testsupport::TempFolder folder{"qv-range-pipe-"};
  std::string content;
  platform::UniqueFd file;
  platform::UniqueFd sender;
  platform::UniqueFd receiver;
  platform::FileRangePipe rangePipe;
};

// Each cached page of a range takes a slot of the pipe, wherever in the page the range starts.
TEST_F(FileRangePipeTest, ARangeThatFitsArrivesAsItIsInTheFile) {
  ASSERT_GE(slots, 2u);
  const struct Case {
    uint64_t offset;
    size_t length;
    bool fits;
  } cases[] = {
      {0, 0, true},
      {0, 1, true},
      {0, slots * page, true},
      {0, slots * page + 1, false},
      {page - 1, (slots - 1) * page + 1, true},  // ends on the last byte of its last slot's page
      {page - 1, (slots - 1) * page + 2, false},
      {12345, page, true},
  };
  for (const Case& c : cases) {
    const std::string label = std::to_string(c.offset) + "+" + std::to_string(c.length);
    EXPECT_EQ(rangePipe.Fits(c.offset, c.length), c.fits) << label;
    if (!c.fits) continue;
    ASSERT_TRUE(rangePipe.Load(file.get(), c.offset, c.length)) << label;
    EXPECT_TRUE(SendLoaded(c.length) == content.substr(c.offset, c.length)) << label;
  }
}

// A load that cannot be whole fails at once, and what it had moved is never sent with a later
// range; a range the pipe cannot hold fails instead of waiting for a reader.
TEST_F(FileRangePipeTest, AFailedLoadLeavesNothingBehind) {
  const struct Case {
    const char* label;
    uint64_t offset;
    size_t length;
  } failures[] = {
      {"past the end of the file", content.size() - 10, 100},
      {"more than the pipe holds", 0, (slots + 1) * page},
  };
  for (const auto& f : failures) {
    EXPECT_FALSE(rangePipe.Load(file.get(), f.offset, f.length)) << f.label;
    ASSERT_TRUE(rangePipe.Fits(100, 50)) << f.label;
    ASSERT_TRUE(rangePipe.Load(file.get(), 100, 50)) << f.label;
    EXPECT_TRUE(SendLoaded(50) == content.substr(100, 50)) << f.label;
  }
  // A loaded range that is not sent is dropped with the pipe.
  ASSERT_TRUE(rangePipe.Load(file.get(), 0, page));
  rangePipe.Reset();
  ASSERT_TRUE(rangePipe.Load(file.get(), 7, 9));
  EXPECT_TRUE(SendLoaded(9) == content.substr(7, 9));
}

// A peer that went away fails the send, and the process lives on (no SIGPIPE); a peer that
// stops reading fails it once the socket's send time-out has passed without progress, as any
// other send does, instead of holding the sender for good.
TEST_F(FileRangePipeTest, SendingToAPeerThatIsGoneOrStoppedReadingFails) {
  for (const char* peer : {"closed", "not reading"}) {
    Connect();
    if (std::string(peer) == "closed") receiver.Reset();
    net::SetSendTimeout(sender.get(), 100);
    bool sent = true;
    // Far more than any socket buffer holds, so the last send must fail.
    for (int i = 0; i < 4096 && sent; ++i) {
      ASSERT_TRUE(rangePipe.Load(file.get(), 0, slots * page)) << peer;
      sent = net::SendAllFromPipe(sender.get(), rangePipe.readFd(), slots * page);
      if (!sent) rangePipe.Reset();
    }
    EXPECT_FALSE(sent) << peer;
  }
}

}  // namespace
