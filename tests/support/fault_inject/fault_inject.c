// Test-only LD_PRELOAD library that makes chosen file operations fail, so whole-program tests
// can show what the host does on a full, read-only or failing disk without a real one.
//
// Configured by the environment of the process it is preloaded into:
//   QV_FAULT_OPS   comma-separated operations to fail: write, rename, fsync, open, openread,
//                  mkdir, link, unlink (write covers write/pwrite/writev; fsync covers fdatasync;
//                  open covers only opens that create or write, openread the other opens;
//                  rename covers renameat/renameat2; unlink covers unlinkat, rmdir and remove)
//   QV_FAULT_PATH  only paths containing this text are failed (a descriptor's path is read
//                  from /proc/self/fd); empty or unset matches every path
//   QV_FAULT_AFTER let this many matching calls succeed first (default 0)
//   QV_FAULT_COUNT fail this many matching calls, then succeed again (default: all of them)
//   QV_FAULT_ERRNO the errno to fail with, as a number (default ENOSPC)
//   QV_FAULT_KILL_AT the process kills itself (SIGKILL) at the matching call of this index
//                  (0 = the first), before it happens, whatever the calls before it did: a
//                  crash at a later step of a path that a failed call chose
//   QV_FAULT_ACTION "kill": the process kills itself (SIGKILL) at the call instead, before it
//                  happens, so a test can crash the host at a named step of its work;
//                  "record": the call goes ahead and is only written to QV_FAULT_LOG, so a test
//                  can read the order of the host's file calls (what a power loss may keep)
// Every failed call is counted in QV_FAULT_LOG (a file path, when set) as one line
// "<op> <path>", so a test can tell the fault was actually met. Children inherit the preload
// with the environment, so keep QV_FAULT_PATH specific to the files under test.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static long g_matched = 0;
static long g_failed = 0;

static int OpEnabled(const char* op) {
  const char* ops = getenv("QV_FAULT_OPS");
  if (ops == NULL) return 0;
  size_t n = strlen(op);
  for (const char* p = ops; (p = strstr(p, op)) != NULL; p += n) {
    int startOk = p == ops || p[-1] == ',';
    int endOk = p[n] == '\0' || p[n] == ',';
    if (startOk && endOk) return 1;
  }
  return 0;
}

static long EnvLong(const char* name, long fallback) {
  const char* v = getenv(name);
  return v != NULL && *v != '\0' ? strtol(v, NULL, 10) : fallback;
}

static void NoteFailure(const char* op, const char* path) {
  const char* logPath = getenv("QV_FAULT_LOG");
  if (logPath == NULL || *logPath == '\0') return;
  static int (*realOpen)(const char*, int, ...) = NULL;
  static ssize_t (*realWrite)(int, const void*, size_t) = NULL;
  if (realOpen == NULL) realOpen = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
  if (realWrite == NULL) realWrite = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  int fd = realOpen(logPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[4200];
  int len = snprintf(line, sizeof line, "%s %s\n", op, path);
  if (len > 0) realWrite(fd, line, (size_t)len < sizeof line ? (size_t)len : sizeof line - 1);
  close(fd);
}

static int PathMatches(const char* path) {
  const char* want = getenv("QV_FAULT_PATH");
  return path != NULL && (want == NULL || *want == '\0' || strstr(path, want) != NULL);
}

// Decides whether this call, on path or on other (the second path of a rename), fails; sets
// errno when it does. One call counts once, whichever of its paths matched.
static int ShouldFail2(const char* op, const char* path, const char* other) {
  if (!OpEnabled(op) || !(PathMatches(path) || PathMatches(other))) return 0;
  if (!PathMatches(path)) path = other;
  long after = EnvLong("QV_FAULT_AFTER", 0);
  long count = EnvLong("QV_FAULT_COUNT", -1);
  int fail = 0;
  pthread_mutex_lock(&g_lock);
  long index = g_matched++;
  if (index >= after && (count < 0 || g_failed < count)) {
    g_failed++;
    fail = 1;
  }
  pthread_mutex_unlock(&g_lock);
  if (index == EnvLong("QV_FAULT_KILL_AT", -1)) {
    NoteFailure(op, path);
    kill(getpid(), SIGKILL);
  }
  if (!fail) return 0;
  int saved = (int)EnvLong("QV_FAULT_ERRNO", ENOSPC);
  NoteFailure(op, path);
  const char* action = getenv("QV_FAULT_ACTION");
  if (action != NULL && strcmp(action, "record") == 0) return 0;
  if (action != NULL && strcmp(action, "kill") == 0) kill(getpid(), SIGKILL);
  errno = saved;
  return 1;
}

static int ShouldFail(const char* op, const char* path) { return ShouldFail2(op, path, NULL); }

static int FdFails(const char* op, int fd) {
  if (!OpEnabled(op)) return 0;
  char link[64];
  char path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = '\0';
  return ShouldFail(op, path);
}

#define REAL(name)                               \
  static __typeof__(&name) real_##name = NULL; \
  if (real_##name == NULL) real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

ssize_t write(int fd, const void* buf, size_t count) {
  REAL(write);
  if (FdFails("write", fd)) return -1;
  return real_write(fd, buf, count);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  REAL(pwrite);
  if (FdFails("write", fd)) return -1;
  return real_pwrite(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset) {
  REAL(pwrite64);
  if (FdFails("write", fd)) return -1;
  return real_pwrite64(fd, buf, count, offset);
}

ssize_t writev(int fd, const struct iovec* iov, int iovcnt) {
  REAL(writev);
  if (FdFails("write", fd)) return -1;
  return real_writev(fd, iov, iovcnt);
}

int fsync(int fd) {
  REAL(fsync);
  if (FdFails("fsync", fd)) return -1;
  return real_fsync(fd);
}

int fdatasync(int fd) {
  REAL(fdatasync);
  if (FdFails("fsync", fd)) return -1;
  return real_fdatasync(fd);
}

int rename(const char* from, const char* to) {
  REAL(rename);
  if (ShouldFail2("rename", to, from)) return -1;
  return real_rename(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  REAL(renameat);
  if (ShouldFail2("rename", to, from)) return -1;
  return real_renameat(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  REAL(renameat2);
  if (ShouldFail2("rename", to, from)) return -1;
  return real_renameat2(fromDir, from, toDir, to, flags);
}

int link(const char* from, const char* to) {
  REAL(link);
  if (ShouldFail("link", to)) return -1;
  return real_link(from, to);
}

int mkdir(const char* path, mode_t mode) {
  REAL(mkdir);
  if (ShouldFail("mkdir", path)) return -1;
  return real_mkdir(path, mode);
}

int unlink(const char* path) {
  REAL(unlink);
  if (ShouldFail("unlink", path)) return -1;
  return real_unlink(path);
}

int unlinkat(int dirFd, const char* path, int flags) {
  REAL(unlinkat);
  if (ShouldFail("unlink", path)) return -1;
  return real_unlinkat(dirFd, path, flags);
}

int rmdir(const char* path) {
  REAL(rmdir);
  if (ShouldFail("unlink", path)) return -1;
  return real_rmdir(path);
}

int remove(const char* path) {
  REAL(remove);
  if (ShouldFail("unlink", path)) return -1;
  return real_remove(path);
}

// The mode argument of an open, which is there only when the flags create a file.
#define MODE_ARGUMENT(flags, mode)                 \
  do {                                             \
    if ((flags) & (O_CREAT | O_TMPFILE)) {         \
      va_list ap;                                  \
      va_start(ap, flags);                         \
      (mode) = (mode_t)va_arg(ap, int);            \
      va_end(ap);                                  \
    }                                              \
  } while (0)

static int OpensForWriting(int flags) {
  return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
}

static int OpenFails(const char* path, int flags) {
  return ShouldFail(OpensForWriting(flags) ? "open" : "openread", path);
}

// open and open64 differ only in the call they pass on to.
#define OPEN_WRAPPER(name)                                               \
  int name(const char* path, int flags, ...) {                           \
    REAL(name);                                                          \
    mode_t mode = 0;                                                     \
    MODE_ARGUMENT(flags, mode);                                          \
    if (OpenFails(path, flags)) return -1;                               \
    return real_##name(path, flags, mode);                               \
  }
OPEN_WRAPPER(open)
OPEN_WRAPPER(open64)

int openat(int dirFd, const char* path, int flags, ...) {
  REAL(openat);
  mode_t mode = 0;
  MODE_ARGUMENT(flags, mode);
  if (OpenFails(path, flags)) return -1;
  return real_openat(dirFd, path, flags, mode);
}
