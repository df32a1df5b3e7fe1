#include "app/single_instance.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstring>
#include <ctime>

#include "base/strings.h"
#include "platform/crypto.h"

namespace {

constexpr char kShowRequest[] = "show\n";
constexpr char kShownAnswer[] = "shown\n";
constexpr char kClosingAnswer[] = "closing\n";
constexpr int kAnswerWaitMs = 2000;

std::string ErrnoText(int error) { return std::strerror(error); }

// mkdir -p that says which folder failed and why; "" on success.
std::string CreateFolders(const std::string& path) {
  for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    const std::string prefix = path.substr(0, pos);
    if (mkdir(prefix.c_str(), 0700) != 0) {
      const int error = errno;
      struct stat st{};
      if (error != EEXIST) return prefix + ": " + ErrnoText(error);
      if (stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return prefix + ": Not a directory";
    }
    if (pos == std::string::npos) return {};
  }
}

// Where a data folder's host answers second starts: its socket file when the path fits an
// address, else an abstract name made from the folder's hash (the same for both sides).
struct ShowChannel {
  sockaddr_un address{};
  socklen_t length = 0;
  std::string file;  // empty for an abstract name
  std::string name;  // for the log: the file, or "@" and the abstract name
};

ShowChannel ChannelFor(const std::string& dataFolder) {
  ShowChannel channel;
  channel.address.sun_family = AF_UNIX;
  const std::string file = dataFolder + "/instance.sock";
  if (file.size() < sizeof(channel.address.sun_path)) {
    std::memcpy(channel.address.sun_path, file.c_str(), file.size());
    channel.length = sizeof(channel.address);
    channel.file = channel.name = file;
    return channel;
  }
  uint8_t digest[32] = {};
  platform::Sha256(dataFolder.data(), dataFolder.size(), digest);
  const std::string abstractName = "quorvane-instance-" + HexLower(digest, 16);
  std::memcpy(channel.address.sun_path + 1, abstractName.data(), abstractName.size());
  channel.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstractName.size());
  channel.name = "@" + abstractName;
  return channel;
}

// Whoever is at the other end of a local socket runs as this process's user.
bool PeerIsOwnUser(int fd) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 && credentials.uid == getuid();
}

// Waits up to timeoutMs for fd to become readable; reads what is there (at most size bytes).
ssize_t ReadWithin(int fd, char* buffer, size_t size, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return -1;
  return recv(fd, buffer, size, MSG_DONTWAIT);
}

bool IsMessage(const char* data, ssize_t length, const char* message) {
  return length == static_cast<ssize_t>(std::strlen(message)) && std::memcmp(data, message, length) == 0;
}

// The second start's side: true when the running instance answered that it raised its window.
bool AskToShow(const ShowChannel& channel) {
  platform::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&channel.address), channel.length) != 0) return false;
  if (!PeerIsOwnUser(fd.get())) return false;
  if (send(fd.get(), kShowRequest, sizeof(kShowRequest) - 1, MSG_NOSIGNAL) != sizeof(kShowRequest) - 1) return false;
  char answer[16];
  return IsMessage(answer, ReadWithin(fd.get(), answer, sizeof(answer), kAnswerWaitMs), kShownAnswer);
}

volatile sig_atomic_t g_lockWaitOver = 0;
void OnLockWaitOver(int) { g_lockWaitOver = 1; }

// flock(LOCK_EX) that gives up after limit: a timer signals this thread (and, should the signal
// land between two tries, again every 50 ms), which interrupts the wait in the kernel. The
// signal is unblocked here for the wait, so every one the timer sent has been handled before the
// previous handler and mask come back.
bool LockWithin(int fd, std::chrono::seconds limit) {
  struct sigaction handler {}, previous{};
  handler.sa_handler = OnLockWaitOver;  // no SA_RESTART: the signal ends a waiting flock
  sigemptyset(&handler.sa_mask);
  if (sigaction(SIGALRM, &handler, &previous) != 0) return false;
  sigset_t alarm, previousMask;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  pthread_sigmask(SIG_UNBLOCK, &alarm, &previousMask);
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = SIGALRM;
  event._sigev_un._tid = gettid();  // glibc 2.36 has no name for it yet
  timer_t timer;
  bool locked = false;
  if (timer_create(CLOCK_MONOTONIC, &event, &timer) == 0) {
    g_lockWaitOver = 0;
    itimerspec when{};
    when.it_value.tv_sec = limit.count();
    when.it_interval.tv_nsec = 50 * 1000 * 1000;
    if (timer_settime(timer, 0, &when, nullptr) == 0) {
      while (!(locked = flock(fd, LOCK_EX) == 0) && errno == EINTR && !g_lockWaitOver) {
      }
    }
    timer_delete(timer);
  }
  pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  sigaction(SIGALRM, &previous, nullptr);
  return locked;
}

}  // namespace

SingleInstance::Result SingleInstance::Acquire(const std::string& dataFolder) {
  Result result;
  if (std::string failed = CreateFolders(dataFolder); !failed.empty()) {
    result.message = "Quorvane cannot create its data folder " + dataFolder + " (" + failed + ").";
    return result;
  }
  const std::string lockPath = dataFolder + "/instance.lock";
  platform::UniqueFd lock(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) {
    result.message = "Quorvane cannot write to its data folder " + dataFolder + " (" + lockPath + ": " +
                     ErrnoText(errno) + ").";
    return result;
  }
  if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error != EWOULDBLOCK) {
      result.message = "Quorvane cannot lock " + lockPath + ": " + ErrnoText(error) + ".";
      return result;
    }
    // A running host raises its window; one that is closing (or cannot answer) is waited for.
    const bool shown = AskToShow(ChannelFor(dataFolder));
    if (shown || !LockWithin(lock.get(), kClosingWait)) {
      result.outcome = Outcome::kAlreadyRunning;
      result.message = "Quorvane is already running with the data folder " + dataFolder + ".";
      if (shown) result.message += " Its window was brought to the front.";
      return result;
    }
  }
  // The pid tells a person which process holds the folder; writing it also shows that the folder
  // takes writes (a full disk fails here, before anything else is started).
  const std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(lock.get(), 0) != 0 || pwrite(lock.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    const int error = errno;
    result.message = "Quorvane cannot write to its data folder " + dataFolder + " (" + lockPath + ": " +
                     ErrnoText(error) + ").";
    return result;
  }
  result.outcome = Outcome::kAcquired;
  result.instance.reset(new SingleInstance(std::move(lock), dataFolder));
  return result;
}

SingleInstance::SingleInstance(platform::UniqueFd lock, std::string dataFolder)
    : lock_(std::move(lock)), dataFolder_(std::move(dataFolder)) {}

SingleInstance::~SingleInstance() {
  if (thread_.joinable()) {
    const char wake = 1;
    (void)!write(wakeWrite_.get(), &wake, 1);
    thread_.join();
  }
  if (!socketFile_.empty()) unlink(socketFile_.c_str());  // still under the lock, which closes after this
}

std::string SingleInstance::Listen(std::function<bool()> raiseWindow) {
  if (thread_.joinable()) return "already listening";
  const ShowChannel channel = ChannelFor(dataFolder_);
  platform::UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return "socket: " + ErrnoText(errno);
  // A socket file left by a run that ended without removing it; only the lock holder gets here.
  if (!channel.file.empty()) unlink(channel.file.c_str());
  const mode_t old = umask(0077);
  const bool bound = bind(listener.get(), reinterpret_cast<const sockaddr*>(&channel.address), channel.length) == 0;
  const int bindError = errno;
  umask(old);
  if (!bound) return channel.name + ": " + ErrnoText(bindError);
  std::string failed;
  int pipeFds[2];
  if (listen(listener.get(), 4) != 0) {
    failed = channel.name + ": " + ErrnoText(errno);
  } else if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    failed = "pipe: " + ErrnoText(errno);
  }
  if (!failed.empty()) {
    if (!channel.file.empty()) unlink(channel.file.c_str());
    return failed;
  }
  wakeRead_.Reset(pipeFds[0]);
  wakeWrite_.Reset(pipeFds[1]);
  socketFile_ = channel.file;
  listener_ = std::move(listener);
  raiseWindow_ = std::move(raiseWindow);
  thread_ = std::thread([this] { Serve(); });
  return {};
}

void SingleInstance::Serve() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    platform::UniqueFd peer(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // Only the user who runs this instance may ask it for anything.
    if (!peer || !PeerIsOwnUser(peer.get())) continue;
    char request[16];
    if (!IsMessage(request, ReadWithin(peer.get(), request, sizeof(request), kAnswerWaitMs), kShowRequest)) continue;
    const char* answer = raiseWindow_ && raiseWindow_() ? kShownAnswer : kClosingAnswer;
    (void)send(peer.get(), answer, std::strlen(answer), MSG_NOSIGNAL);
  }
}
