#include "platform/module_loader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string TestModule(const char* name) {
  return std::string(QV_BUILD_DIR) + "/tests/platform/libqv_test_" + name + ".so";
}

// The system call the main thread of another process is blocked in, -1 while it runs or once
// it is gone.
long BlockedSystemCall(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
  std::string first;
  if (!(file >> first) || first == "running") return -1;
  return std::stol(first);
}

// What the child has written to the report so far, without waiting for more.
std::string ReportSoFar(int fd) {
  std::string seen;
  char c;
  while (read(fd, &c, 1) == 1) seen += c;
  return seen;
}

int g_exitReport = -1;

// Run by the next test in a process of its own: loads two modules, starts a third one's load on
// another thread and exits while that load is still in progress.
TEST(ModuleLoaderExitRole, LoadTwoAndExitDuringAThird) {
  const char* report = std::getenv("QV_TEST_EXIT_REPORT");
  if (!report) GTEST_SKIP() << "only as the exiting process of ExitWaitsForALoadInProgress...";
  g_exitReport = std::atoi(report);
  int started[2];
  ASSERT_EQ(pipe2(started, O_CLOEXEC), 0);
  setenv("QV_TEST_LOAD_STARTED", std::to_string(started[1]).c_str(), 1);
  // Neither has this host's entry; what counts here is that each was loaded.
  const platform::ModuleSpec spec{"test", "media", 1};
  std::string ignored;
  platform::LoadModuleObject(TestModule("media_no_entry"), spec, &ignored);
  platform::LoadModuleObject(TestModule("exit_finaliser"), spec, &ignored);
  std::thread([spec] {
    std::string error;
    platform::LoadModuleObject(TestModule("exit_slow_load"), spec, &error);
  }).detach();
  char loading;
  ASSERT_EQ(read(started[0], &loading, 1), 1);
  // Registered last, so it runs first at exit: it marks where the exit begins.
  std::atexit([] {
    if (write(g_exitReport, "E", 1) != 1) _exit(3);
  });
  std::exit(0);
}

// A process exits while a module's load is in progress on another thread, after two modules
// were loaded. The libraries of the second one registered their finalisers after the first
// load: the exit must still wait for the load in progress before it finalises any of them.
TEST(ModuleLoader, ExitWaitsForALoadInProgressBeforeAnyLoadedModuleIsFinalised) {
  int report[2], gate[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
  // Everything the child needs is made before the fork: between the fork and the exec it only
  // lets its two descriptors through.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string filter = "--gtest_filter=ModuleLoaderExitRole.LoadTwoAndExitDuringAThird";
  char* const argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
  std::vector<std::string> variables = {"QV_TEST_EXIT_REPORT=" + std::to_string(report[1]),
                                        "QV_TEST_LOAD_GATE=" + std::to_string(gate[0])};
  for (char** e = environ; *e; ++e) variables.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    fcntl(report[1], F_SETFD, 0);
    fcntl(gate[0], F_SETFD, 0);
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  close(report[1]);
  close(gate[0]);
  // The child is reaped however the test ends, so no later wait for any child meets it.
  struct Reaped {
    pid_t pid;
    int gate;
    int status = 0;
    ~Reaped() {
      if (gate >= 0) close(gate);
      if (pid > 0) waitpid(pid, &status, 0);
    }
  } reaped{child, gate[1]};

  std::string order;
  char c;
  while (order.find('E') == std::string::npos && read(report[0], &c, 1) == 1) order += c;
  ASSERT_EQ(order, "LE");
  // Once the exit is blocked, nothing of a loaded module may have been finalised yet.
  for (int i = 0; i < 20000 && BlockedSystemCall(child) != SYS_futex; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(BlockedSystemCall(child), SYS_futex);
  ASSERT_EQ(fcntl(report[0], F_SETFL, O_NONBLOCK), 0);
  EXPECT_EQ(ReportSoFar(report[0]), "") << "a loaded module was finalised while a load was in progress";

  // The load finishes, and then the exit finalises the loaded module.
  close(reaped.gate);
  reaped.gate = -1;
  ASSERT_EQ(fcntl(report[0], F_SETFL, 0), 0);
  std::string rest;
  while (read(report[0], &c, 1) == 1) rest += c;
  close(report[0]);
  EXPECT_EQ(rest, "F");
  ASSERT_EQ(waitpid(child, &reaped.status, 0), child);
  reaped.pid = -1;
  EXPECT_TRUE(WIFEXITED(reaped.status) && WEXITSTATUS(reaped.status) == 0) << reaped.status;
}

}  // namespace
