#pragma once
// One running host per data folder, and what a second start does instead of running.
//
// The first start holds an exclusive flock on "instance.lock" in the data folder for its whole
// run (the descriptor is close-on-exec, so no browser, plugin or opener keeps the lock after the
// host), writes its pid there, and listens on "instance.sock" beside it for second starts. A
// second start finds the lock held and asks the first to bring its main window to the front:
// - "shown": it ends without writing anything (kAlreadyRunning, the window was raised);
// - "closing" (the first's loop has ended or its main window is going), or no answer at all (its
//   socket is already gone, or it never had one): the first may be on its way out, so the
//   second waits for the lock, at most kClosingWait, and starts when it gets it; otherwise it
//   ends with kAlreadyRunning.
// A data folder whose socket path does not fit a Unix socket address (108 bytes) listens on an
// abstract socket instead, named after a hash of the folder, so a deep folder still answers
// second starts; both sides derive the same name. Either side talks only to a peer of its own
// user (the abstract namespace has no file permissions). When the host cannot listen at all,
// Listen says why (the host logs it) and the host runs on: second starts then wait kClosingWait
// and report that it is already running, without raising its window.
//
// Threads: Acquire and the destructor run on the main thread, before start-up and after
// shutdown. Listen starts one thread, owned and joined by the SingleInstance, that answers
// second starts; the callback it is given runs on that thread.
// Owns: the lock file's and the socket's descriptors; the socket file is removed while the lock
// is still held, so it never removes a later instance's socket. The lock file itself stays
// (removing a lock file races with the next start opening it).
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/unique_fd.h"

class SingleInstance {
 public:
  enum class Outcome {
    kAcquired,        // this start is the instance; instance is set
    kAlreadyRunning,  // another start holds the folder; message says so
    kFailed,          // the folder cannot be created or written; message names it and why
  };
  struct Result {
    Outcome outcome = Outcome::kFailed;
    std::string message;  // for the user; empty when acquired
    std::unique_ptr<SingleInstance> instance;
  };

  // How long a second start waits for a first one that is closing.
  static constexpr std::chrono::seconds kClosingWait{5};

  // Creates dataFolder (with its parents) and takes its lock. A second start's request to show
  // the window is sent here too, and the wait for a closing first one made.
  static Result Acquire(const std::string& dataFolder);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Answers second starts from now on: raiseWindow runs on the listener thread for each one
  // that asks for the window, and returns true when the window was raised by a host that goes
  // on running, false when the host is closing. "" once listening, else why it cannot.
  std::string Listen(std::function<bool()> raiseWindow);

 private:
  SingleInstance(platform::UniqueFd lock, std::string dataFolder);
  void Serve();

  platform::UniqueFd lock_;
  std::string dataFolder_;
  std::string socketFile_;  // the socket file to remove; empty for an abstract socket
  platform::UniqueFd listener_;
  platform::UniqueFd wakeRead_, wakeWrite_;
  std::function<bool()> raiseWindow_;
  std::thread thread_;
};
