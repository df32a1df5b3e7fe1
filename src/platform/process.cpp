#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <deque>
#include <functional>
#include <thread>

#include "base/log.h"
#include "base/never_destroyed.h"

extern char** environ;

namespace platform::process {
namespace {

// What the child tells the host through its close-on-exec report pipe: 'W' waiting at the
// gate, 'E' failed with errno. End of file without a message: the exec succeeded.
struct Report {
  char tag;
  int error;
};

// Runs every fork on one thread that lives as long as the process: a child's death signal is
// tied to the thread that forked it, so that thread must never end before the children do.
class Spawner {
 public:
  void Run(const std::function<void()>& task) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!started_) {
      // Never joined, on purpose: see above. It waits on its condition variable when idle.
      std::thread([this] { Loop(); }).detach();
      started_ = true;
    }
    bool done = false;
    queue_.push_back([&] {
      task();
      std::lock_guard<std::mutex> guard(mutex_);
      done = true;
      doneCv_.notify_all();
    });
    cv_.notify_one();
    doneCv_.wait(lock, [&] { return done; });
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      cv_.wait(lock, [&] { return !queue_.empty(); });
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_, doneCv_;
  std::deque<std::function<void()>> queue_;
  bool started_ = false;
};

Spawner& TheSpawner() {
  static base::NeverDestroyed<Spawner> spawner;
  return spawner.get();
}

bool MakePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd.Reset(fds[0]);
  writeEnd.Reset(fds[1]);
  return true;
}

// Reads one report; false at end of file (or on a broken read).
bool ReadReport(int fd, Report& report) {
  size_t got = 0;
  char* p = reinterpret_cast<char*>(&report);
  while (got < sizeof report) {
    ssize_t n = read(fd, p + got, sizeof report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// From here on, the code that runs in the keeper and in the program between the host's fork and
// the program's exec (or the keeper's exit). The host is multithreaded, and a lock another thread
// held at the fork stays held in the copy, so nothing here allocates or uses stdio. The calls are
// async-signal-safe functions (read, write, open, close, dup2, fcntl, poll, sigaction,
// sigprocmask, sigemptyset, sigaddset, setpgid, getpid, getppid, kill, waitpid, chdir, access,
// execve, _exit, memmove, strlen, strrchr, strcspn) and bare system calls (prctl, signalfd,
// close_range, getdents64), with one exception: the keeper starts the program with glibc's fork,
// which is not async-signal-safe. It runs the atfork handlers registered in the host around its
// own bookkeeping; the keeper has a single thread and glibc reset its own locks in it at the
// host's fork, so only a handler that waits for a lock of the host's could block it.
void ChildWrite(int fd, char tag, int error) {
  Report r{tag, error};
  ssize_t n;
  do {
    n = write(fd, &r, sizeof r);
  } while (n < 0 && errno == EINTR);
}

[[noreturn]] void ChildFail(int reportFd, int error) {
  ChildWrite(reportFd, 'E', error);
  _exit(127);
}

struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* workingDirectory;  // null: keep
  int stdinFd, stdoutFd, stderrFd;
  int gateRead;  // -1 when not suspended
  int reportWrite;
  int controlRead;  // the keeper's end of the host's control socket
  int statusWrite;  // the keeper's end of the status pipe
  pid_t parent;
  int inheritFds[kMaxInherited];  // the host's descriptors the program gets ...
  int inheritAs[kMaxInherited];   // ... as these numbers
  int inheritCount;
  bool handOff;
};

// Descriptor numbers inside the keeper (and, for the first three, inside the run's program).
constexpr int kControlFd = 3;
constexpr int kStatusFd = 4;
constexpr int kReportFd = 5;
constexpr int kGateFd = 6;
constexpr int kKeeperFds = 7;  // then the inherited descriptors, from kKeeperFds on
constexpr int kMaxInheritedAs = 63;
// The most descriptors a layout places: the program's highest inherited number, its report
// and gate descriptors above it.
constexpr int kMaxArranged = kMaxInheritedAs + 3;
static_assert(kKeeperFds + static_cast<int>(kMaxInherited) <= kMaxArranged);

// Puts sources[i] on descriptor i (a negative source leaves i closed) and closes every other
// descriptor. Sources are first lifted above the targets so no dup2 overwrites a source.
// False when a source could not be lifted (nothing moved yet) or a dup2 failed.
bool ArrangeDescriptors(const int* sources, int count) {
  int lifted[kMaxArranged];
  for (int i = 0; i < count; ++i) {
    lifted[i] = sources[i] < 0 ? -1 : fcntl(sources[i], F_DUPFD, count);
    if (sources[i] >= 0 && lifted[i] < 0) return false;
  }
  for (int i = 0; i < count; ++i) {
    if (lifted[i] < 0) {
      close(i);
    } else if (dup2(lifted[i], i) < 0) {
      _exit(127);  // the layout is half made: nothing can be reported any more
    }
  }
  syscall(SYS_close_range, static_cast<unsigned>(count), ~0u >> 1, 0u);
  return true;
}

void WriteStatus(char tag, int value) { ChildWrite(kStatusFd, tag, value); }

void ResetSignals() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Ignored signals stay ignored across exec (the host ignores SIGPIPE): give them back.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigaction(sig, &dfl, nullptr);
    }
  }
}

// The run's program, forked by its keeper; descriptors are already where the program wants them.
[[noreturn]] void RunProgram(const ChildPlan& plan, pid_t keeper) {
  setpgid(0, 0);
  // A hand-off run's program is the desktop's: it outlives its keeper.
  if (!plan.handOff) prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != keeper) _exit(127);
  ResetSignals();
  // The program's layout: its standard streams, the inherited descriptors at their numbers,
  // and the report and gate descriptors just above the highest of them; nothing else.
  int count = 3;
  for (int i = 0; i < plan.inheritCount; ++i) count = std::max(count, plan.inheritAs[i] + 1);
  const int reportFd = count, gateFd = count + 1;
  int sources[kMaxArranged];
  for (int& source : sources) source = -1;
  for (int fd = 0; fd < 3; ++fd) sources[fd] = fd;
  for (int i = 0; i < plan.inheritCount; ++i) sources[plan.inheritAs[i]] = kKeeperFds + i;
  sources[reportFd] = kReportFd;
  sources[gateFd] = plan.gateRead >= 0 ? kGateFd : -1;
  if (!ArrangeDescriptors(sources, gateFd + 1)) ChildFail(kReportFd, errno);
  fcntl(reportFd, F_SETFD, FD_CLOEXEC);
  if (plan.workingDirectory && chdir(plan.workingDirectory) != 0) ChildFail(reportFd, errno);
  if (plan.gateRead >= 0) {
    // A program that cannot be run is reported now, not only when the host resumes it.
    if (access(plan.path, X_OK) != 0) ChildFail(reportFd, errno);
    ChildWrite(reportFd, 'W', 0);
    char go = 0;
    ssize_t n;
    do {
      n = read(gateFd, &go, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) _exit(127);  // the host let go without resuming
  }
  close(gateFd);
  execve(plan.path, plan.argv, plan.envp);
  ChildFail(reportFd, errno);
}

// Parses a decimal pid; 0 when the text is not one.
pid_t ParsePid(const char* text, size_t length) {
  pid_t value = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Appends text, then returns the new end; only async-signal-safe work.
size_t AppendText(char* out, size_t size, size_t at, const char* text) {
  for (; *text && at + 1 < size; ++text) out[at++] = *text;
  out[at] = 0;
  return at;
}

size_t AppendNumber(char* out, size_t size, size_t at, pid_t value) {
  char digits[16];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < 15);
  while (n > 0 && at + 1 < size) out[at++] = digits[--n];
  out[at] = 0;
  return at;
}

// SIGKILL to every direct child of the keeper, orphans it adopted included. Reads the kernel's
// list of children; where that list is missing, every /proc/<pid>/stat is looked at.
void KillKeeperChildren(pid_t self) {
  char path[64];
  size_t at = AppendText(path, sizeof path, 0, "/proc/");
  at = AppendNumber(path, sizeof path, at, self);
  at = AppendText(path, sizeof path, at, "/task/");
  at = AppendNumber(path, sizeof path, at, self);
  AppendText(path, sizeof path, at, "/children");
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buffer[4096];
    size_t kept = 0;
    ssize_t n;
    while ((n = read(fd, buffer + kept, sizeof buffer - kept)) > 0) {
      size_t end = kept + static_cast<size_t>(n), start = 0;
      for (size_t i = 0; i < end; ++i) {
        if (buffer[i] == ' ' || buffer[i] == '\n') {
          if (pid_t pid = ParsePid(buffer + start, i - start); pid > 0) kill(pid, SIGKILL);
          start = i + 1;
        }
      }
      kept = end - start;
      std::memmove(buffer, buffer + start, kept);
      if (kept == sizeof buffer) kept = 0;
    }
    close(fd);
    return;
  }
  int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return;
  alignas(8) char entries[8192];
  long got;
  while ((got = syscall(SYS_getdents64, proc, entries, sizeof entries)) > 0) {
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
      at += entry->d_reclen;
      pid_t pid = ParsePid(entry->d_name, std::strlen(entry->d_name));
      if (pid <= 0) continue;
      size_t end = AppendText(path, sizeof path, 0, "/proc/");
      end = AppendNumber(path, sizeof path, end, pid);
      AppendText(path, sizeof path, end, "/stat");
      int stat = open(path, O_RDONLY | O_CLOEXEC);
      if (stat < 0) continue;
      char text[512];
      ssize_t n = read(stat, text, sizeof text - 1);
      close(stat);
      if (n <= 0) continue;
      text[n] = 0;
      // "pid (comm) state ppid ...": comm may hold spaces and parentheses; the last ')' ends it.
      const char* closeParen = std::strrchr(text, ')');
      if (!closeParen || closeParen[1] != ' ' || !closeParen[2] || closeParen[3] != ' ') continue;
      const char* ppidText = closeParen + 4;
      size_t ppidLength = std::strcspn(ppidText, " ");
      if (ParsePid(ppidText, ppidLength) == self) kill(pid, SIGKILL);
    }
  }
  close(proc);
}

// The keeper's own set-up, before it forks the program: its descriptors at their numbers, the
// signals that end the run read from a signal descriptor, the host's death as a signal, and the
// subreaper. Returns the signal descriptor; exits when the run cannot be held.
int SetUpKeeper(const ChildPlan& plan) {
  setpgid(0, 0);
  int sources[kMaxArranged] = {plan.stdinFd,   plan.stdoutFd,    plan.stderrFd, plan.controlRead,
                               plan.statusWrite, plan.reportWrite, plan.gateRead};
  for (int i = 0; i < plan.inheritCount; ++i) sources[kKeeperFds + i] = plan.inheritFds[i];
  if (!ArrangeDescriptors(sources, kKeeperFds + plan.inheritCount)) _exit(127);
  // The program resets its own signals; the keeper keeps SIGPIPE ignored, since its reports to a
  // host that died must not kill it before it has ended the run.
  ResetSignals();
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
  sigset_t watched;
  sigemptyset(&watched);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&watched, sig);
  sigprocmask(SIG_BLOCK, &watched, nullptr);
  // A host that dies also closes the control socket; the death signal covers a descriptor that
  // some other process kept open by mistake.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != plan.parent) _exit(127);  // the host is already gone
  // A hand-off run holds only its program: what the program starts is the desktop's.
  if (!plan.handOff && prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) WriteStatus('D', errno);
  const int signals = signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) {
    ChildWrite(kReportFd, 'J', errno);
    _exit(127);
  }
  return signals;
}

// Once the program runs, the keeper keeps only its control socket, its status pipe and its
// signal descriptor: its standard streams become /dev/null, and the inherited descriptors are
// the program's alone (a pipe must close when the program's side of it ends, not when its keeper
// does).
void KeepOnlyKeeperDescriptors(const ChildPlan& plan) {
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd < 3; ++fd) {
    if (null >= 0) dup2(null, fd);
  }
  if (null >= 0) close(null);
  close(kReportFd);
  // Without a gate its number is free and may be the signal descriptor's.
  if (plan.gateRead >= 0) close(kGateFd);
  for (int i = 0; i < plan.inheritCount; ++i) close(kKeeperFds + i);
}

// The keeper's loop over the run it holds, in one of three states:
// - running: forwards the host's signals to the program's group and reaps what ends; once the
//   program is gone, what it left behind stays held until the host ends the job;
// - ending (the host ended the job, let go of it, or died): kills everything held, again and
//   again, until nothing is left;
// - letting go (a hand-off run whose host let go or died): leaves at once, killing nothing.
// The keeper exits as soon as it holds no process any more, whatever its state.
class KeeperLoop {
 public:
  KeeperLoop(const ChildPlan& plan, pid_t self, pid_t program, int signals)
      : handOff_(plan.handOff), self_(self), program_(program), signals_(signals) {}

  [[noreturn]] void Run() {
    while (true) {
      switch (state_) {
        case State::Running:
          ServeHost();
          break;
        case State::Ending:
          KillWhatIsHeld();
          break;
        case State::LettingGo:
          _exit(0);
      }
    }
  }

 private:
  enum class State { Running, Ending, LettingGo };

  // The host closed its control socket, the socket failed, or a signal other than SIGCHLD came
  // (the host's death signal, or one sent to the keeper): the run is no longer the host's.
  void LetGo() { state_ = handOff_ ? State::LettingGo : State::Ending; }
  void EndJob() {
    if (state_ == State::Running) state_ = State::Ending;
  }

  // Waits for a command of the host, a signal or a child's end; a command byte is a signal for
  // the program's group, SIGKILL the end of the job.
  void ServeHost() {
    struct pollfd fds[2] = {{kControlFd, POLLIN, 0}, {signals_, POLLIN, 0}};
    const int r = poll(fds, 2, -1);
    if (r < 0 && errno != EINTR) LetGo();
    if (fds[0].revents) {
      unsigned char commands[64];
      const ssize_t n = read(kControlFd, commands, sizeof commands);
      if (n <= 0 && !(n < 0 && errno == EINTR)) LetGo();  // the host let go or is gone
      for (ssize_t i = 0; i < n; ++i) {
        if (commands[i] == SIGKILL) {
          EndJob();
        } else if (!programReaped_) {
          kill(-program_, commands[i]);
        }
      }
    }
    DrainSignals();
    ReapAll();
  }

  void KillWhatIsHeld() {
    if (!programReaped_) kill(-program_, SIGKILL);
    KillKeeperChildren(self_);
    if (!ReapAll()) {
      struct pollfd p {signals_, POLLIN, 0};
      poll(&p, 1, 20);
      DrainSignals();
    }
  }

  // Reaps every child that ended (reporting the program's end to the host); exits when nothing
  // of the run is left. True when it reaped any.
  bool ReapAll() {
    bool any = false;
    while (true) {
      int status = 0;
      const pid_t pid = waitpid(-1, &status, WNOHANG);
      if (pid < 0 && errno == EINTR) continue;
      if (pid < 0) {
        if (programReaped_ || errno == ECHILD) _exit(0);  // nothing of the run is left
        return any;
      }
      if (pid == 0) return any;
      any = true;
      if (pid == program_) {
        programReaped_ = true;
        WriteStatus('X', status);
      }
    }
  }

  void DrainSignals() {
    struct signalfd_siginfo info[8];
    ssize_t n;
    while ((n = read(signals_, info, sizeof info)) > 0) {
      for (size_t i = 0; i < static_cast<size_t>(n) / sizeof info[0]; ++i) {
        if (info[i].ssi_signo != SIGCHLD) LetGo();
      }
    }
  }

  const bool handOff_;
  const pid_t self_;
  const pid_t program_;
  const int signals_;
  State state_ = State::Running;
  bool programReaped_ = false;
};

// The run's keeper: a child subreaper, so every descendant of the run that loses its parent
// (a double fork, a setsid) becomes its child. It ends them all when the host says so, when
// the host's control socket closes (the host ended or was killed) or when it is told to end,
// and exits once it holds no process any more; its exit is the job being empty.
[[noreturn]] void RunKeeper(const ChildPlan& plan) {
  const int signals = SetUpKeeper(plan);
  const pid_t self = getpid();
  // glibc's fork, the one call here that is not async-signal-safe (see ChildWrite).
  const pid_t program = fork();
  if (program < 0) {
    ChildWrite(kReportFd, 'J', errno);
    _exit(127);
  }
  if (program == 0) RunProgram(plan, self);
  setpgid(program, program);
  WriteStatus('P', program);
  KeepOnlyKeeperDescriptors(plan);
  KeeperLoop(plan, self, program, signals).Run();
}

std::vector<char*> CStrings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

Child::~Child() {
  if (keeper_ <= 0) return;
  // Closing the control socket is the job's end: the keeper kills everything it holds, then
  // exits, and is reaped here.
  control_.Reset();
  int status;
  while (waitpid(keeper_, &status, 0) < 0 && errno == EINTR) {
  }
}

bool Child::Resume() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!gate_) return false;
  char go = 1;
  bool sent = write(gate_.get(), &go, 1) == 1;
  gate_.Reset();
  if (!sent) return false;
  Report report{};
  if (report_ && ReadReport(report_.get(), report) && report.tag == 'E') {
    resumeError_ = report.error;
    report_.Reset();
    return false;
  }
  report_.Reset();
  return true;
}

void Child::End(int signal) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!control_ || signal <= 0 || signal >= 256) return;
  const unsigned char command = static_cast<unsigned char>(signal);
  ssize_t n;
  do {
    n = send(control_.get(), &command, 1, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
}

void Child::DrainStatusLocked() {
  while (status_ && !keeperGone_) {
    Report reports[16];
    ssize_t n = read(status_.get(), reports, sizeof reports);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;  // nothing more now
    if (n == 0) {
      keeperGone_ = true;
      // A keeper that ended without reporting the program's end was killed itself, and the
      // program with it (its death signal).
      if (!exited_) {
        exited_ = true;
        waitStatus_ = SIGKILL;
      }
      return;
    }
    for (size_t i = 0; i < static_cast<size_t>(n) / sizeof reports[0]; ++i) {
      if (reports[i].tag == 'X') {
        exited_ = true;
        waitStatus_ = reports[i].error;
      }
    }
  }
}

bool Child::WaitFor(std::chrono::milliseconds timeout, bool wholeJob) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      DrainStatusLocked();
      if (wholeJob ? keeperGone_ : exited_) return true;
      if (!status_) return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd p {status_.get(), POLLIN, 0};
    int ms = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    int r = poll(&p, 1, ms);
    if (r < 0 && errno != EINTR) return false;
  }
}

bool Child::Wait(std::chrono::milliseconds timeout, int* status) {
  if (!WaitFor(timeout, false)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (status) *status = waitStatus_;
  return true;
}

bool Child::WaitForJobToEmpty(std::chrono::milliseconds timeout) { return WaitFor(timeout, true); }

namespace {

// Said once per host: without a subreaper a descendant that leaves its group is not held.
void NoteDegradedJob(int error) {
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  LogPrintf("[process] child subreaper unavailable error=%d: a descendant that leaves its process group can outlive its run\n",
            error);
}

bool AreValid(const SpawnOptions& options) {
  if (options.argv.empty() || options.argv[0].empty() || options.inherit.size() > kMaxInherited) return false;
  for (size_t i = 0; i < options.inherit.size(); ++i) {
    const InheritedFd& in = options.inherit[i];
    if (in.fd < 0 || in.as < 3 || in.as > kMaxInheritedAs) return false;
    for (size_t j = 0; j < i; ++j) {
      if (options.inherit[j].as == in.as) return false;
    }
  }
  return true;
}

// Every descriptor a start makes, host's end and child's end. The child's ends are closed in the
// host once the keeper is forked, so end of file on the report pipe then means the exec (or a
// keeper that could not make the run).
struct StartDescriptors {
  UniqueFd devNull;
  UniqueFd stdinRead, stdinWrite, stdoutRead, stdoutWrite, stderrRead, stderrWrite;
  UniqueFd gateRead, gateWrite, reportRead, reportWrite, statusRead, statusWrite;
  UniqueFd controlHost, controlKeeper;

  // nullptr, or what could not be made ("pipe", "job"), with errno set.
  const char* Open(const SpawnOptions& options) {
    devNull.Reset(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devNull) return "pipe";
    int control[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) return "job";
    controlHost.Reset(control[0]);
    controlKeeper.Reset(control[1]);
    if ((options.stdinMode == Stream::Pipe && !MakePipe(stdinRead, stdinWrite)) ||
        (options.stdoutMode == Stream::Pipe && !MakePipe(stdoutRead, stdoutWrite)) ||
        (options.stderrMode == Stream::Pipe && !MakePipe(stderrRead, stderrWrite)) ||
        (options.startSuspended && !MakePipe(gateRead, gateWrite)) || !MakePipe(reportRead, reportWrite) ||
        !MakePipe(statusRead, statusWrite)) {
      return "pipe";
    }
    return nullptr;
  }

  void CloseChildEnds() {
    controlKeeper.Reset();
    stdinRead.Reset();
    stdoutWrite.Reset();
    stderrWrite.Reset();
    gateRead.Reset();
    reportWrite.Reset();
    statusWrite.Reset();
  }
};

// The descriptor the program gets as one of its standard streams: the child's end of the pipe
// asked for, the caller's descriptor, or /dev/null (also for Given without a descriptor).
int ChildStream(Stream mode, const UniqueFd& childEnd, int given, const UniqueFd& devNull) {
  switch (mode) {
    case Stream::Pipe:
      return childEnd.get();
    case Stream::Given:
      if (given >= 0) return given;
      break;
    case Stream::Null:
      break;
  }
  return devNull.get();
}

// What the keeper and the program are to make of the run. The plan points into options, argv and
// envp, which the caller keeps until the keeper is forked.
ChildPlan MakeChildPlan(const SpawnOptions& options, const StartDescriptors& fds, const std::vector<char*>& argv,
                        const std::vector<char*>& envp) {
  ChildPlan plan{};
  plan.path = options.program.empty() ? options.argv[0].c_str() : options.program.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.workingDirectory = options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();
  plan.stdinFd = ChildStream(options.stdinMode, fds.stdinRead, options.givenStdin, fds.devNull);
  plan.stdoutFd = ChildStream(options.stdoutMode, fds.stdoutWrite, options.givenStdout, fds.devNull);
  plan.stderrFd = ChildStream(options.stderrMode, fds.stderrWrite, options.givenStderr, fds.devNull);
  plan.gateRead = fds.gateRead ? fds.gateRead.get() : -1;
  plan.reportWrite = fds.reportWrite.get();
  plan.controlRead = fds.controlKeeper.get();
  plan.statusWrite = fds.statusWrite.get();
  plan.parent = getpid();
  plan.inheritCount = static_cast<int>(options.inherit.size());
  for (size_t i = 0; i < options.inherit.size(); ++i) {
    plan.inheritFds[i] = options.inherit[i].fd;
    plan.inheritAs[i] = options.inherit[i].as;
  }
  plan.handOff = options.handOff;
  return plan;
}

// Forks the run's keeper on the spawner thread; -1 with *error set when the fork failed.
pid_t ForkKeeper(const ChildPlan& plan, int* error) {
  pid_t keeper = -1;
  TheSpawner().Run([&] {
    keeper = fork();
    if (keeper == 0) RunKeeper(plan);
    if (keeper < 0) *error = errno;
  });
  return keeper;
}

// What the keeper and the program said about the start: the program's pid, or why it failed.
struct StartReports {
  pid_t program = -1;
  const char* failed = nullptr;  // "job", "exec"
  int error = 0;
};

StartReports ReadStartReports(const StartDescriptors& fds, bool suspended) {
  Report report{};
  const bool reported = ReadReport(fds.reportRead.get(), report);
  if (reported && report.tag == 'J') return {-1, "job", report.error};
  // The keeper names the program right after forking it (after a note when it is no subreaper).
  Report status{};
  while (ReadReport(fds.statusRead.get(), status) && status.tag != 'P') {
    if (status.tag == 'D') NoteDegradedJob(status.error);
  }
  if (status.tag != 'P') return {-1, "job", ECHILD};
  const pid_t program = static_cast<pid_t>(status.error);
  if (reported && report.tag == 'E') return {program, "exec", report.error};
  // A suspended program says it waits at its gate; silence means it ended there without a word
  // (the keeper could not arrange it).
  if (!reported && suspended) return {program, "job", ECHILD};
  return {program, nullptr, 0};
}

SpawnResult Failed(const char* what, int error) {
  SpawnResult result;
  result.error = error;
  result.what = what;
  return result;
}

}  // namespace

SpawnResult Spawn(const SpawnOptions& options) {
  if (!AreValid(options)) return Failed("exec", EINVAL);
  StartDescriptors fds;
  if (const char* what = fds.Open(options)) return Failed(what, errno);
  const std::vector<char*> argv = CStrings(options.argv);
  const std::vector<char*> envp = CStrings(options.env);
  const ChildPlan plan = MakeChildPlan(options, fds, argv, envp);
  int forkError = 0;
  const pid_t keeper = ForkKeeper(plan, &forkError);
  if (keeper < 0) return Failed("fork", forkError);
  setpgid(keeper, keeper);

  std::unique_ptr<Child> child(new Child());
  child->keeper_ = keeper;
  child->control_ = std::move(fds.controlHost);
  fds.CloseChildEnds();
  const StartReports reports = ReadStartReports(fds, options.startSuspended);
  if (reports.failed) {
    child.reset();  // the keeper ends what it made and exits; this reaps it
    return Failed(reports.failed, reports.error);
  }
  child->pid_ = reports.program;
  fcntl(fds.statusRead.get(), F_SETFL, fcntl(fds.statusRead.get(), F_GETFL) | O_NONBLOCK);
  child->status_ = std::move(fds.statusRead);
  child->gate_ = std::move(fds.gateWrite);
  if (options.startSuspended) child->report_ = std::move(fds.reportRead);
  child->stdinWrite_ = std::move(fds.stdinWrite);
  child->stdoutRead_ = std::move(fds.stdoutRead);
  child->stderrRead_ = std::move(fds.stderrRead);
  SpawnResult result;
  result.child = std::move(child);
  return result;
}

int ExitCodeOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return 1;
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::string FindOnPath(const std::string& name, const std::vector<std::string>& env) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return name;
  std::string list = "/usr/local/bin:/usr/bin:/bin";
  for (const std::string& entry : env) {
    if (entry.rfind("PATH=", 0) == 0 && entry.size() > 5) list = entry.substr(5);
  }
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string dir = list.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/" + name;
      struct stat st {};
      if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    start = end + 1;
  }
  return {};
}

void OutputTail::Feed(const char* data, size_t length) {
  if (length == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the last maxBytes_ of what arrived can stay.
  if (length > maxBytes_) {
    data += length - maxBytes_;
    length = maxBytes_;
    text_.clear();
  }
  text_.append(data, length);
  if (text_.size() > maxBytes_) text_.erase(0, text_.size() - maxBytes_);
  // Keep the last maxLines_ lines: find where the line before them ends.
  size_t lines = 0;
  size_t at = text_.size();
  if (at > 0 && text_[at - 1] == '\n') --at;  // a finished last line is not a line more
  while (at > 0) {
    size_t newline = text_.rfind('\n', at - 1);
    if (newline == std::string::npos) break;
    if (++lines == maxLines_) {
      text_.erase(0, newline + 1);
      break;
    }
    at = newline;
  }
}

std::string OutputTail::Text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_;
}

}  // namespace platform::process
