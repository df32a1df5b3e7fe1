#pragma once
// A dispatcher with the host's window side over a fake outlet that keeps every text it is given, with a fresh token registry.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/token_test_support.h"
#include "app/host_window_side.h"
#include "app/window_procs.h"
#include "bridge/rpc_dispatch.h"
#include "platform/ui.h"

// Its texts live in a state the outlet's sends share: a worker may still be finishing a send
// (notifying the waiter) when the test that waited for it has already destroyed this object.
class CapturingOutlet {
 public:
  RpcOutletPtr Make() {
    return std::make_shared<RpcOutlet>(RpcOutlet::Target{
        [state = state_](const std::string& text) {
          state->Add(text);
          return true;
        },
        [state = state_](const uint8_t* bytes, size_t length) {
          state->Add("<binary " + std::string(reinterpret_cast<const char*>(bytes), length) + ">");
          return true;
        },
        [] { return uint64_t{1}; }});
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::vector<std::string> out;
    out.swap(state_->texts);
    return out;
  }
  // Waits (bounded) until at least count texts arrived; returns them and clears.
  std::vector<std::string> WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->arrived.wait_for(lock, std::chrono::seconds(10), [&] { return state_->texts.size() >= count; });
    std::vector<std::string> out;
    out.swap(state_->texts);
    return out;
  }

 private:
  struct State {
    void Add(std::string text) {
      std::lock_guard<std::mutex> lock(mutex);
      texts.push_back(std::move(text));
      arrived.notify_all();
    }
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> texts;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class RpcTest : public TokenTest {
 protected:
  void SetUp() override {
    TokenTest::SetUp();
    platform::ui::ResetForTesting();
    mainWindow = platform::ui::CreateWindow(kMainWindowClass, kMainWindowTitle, 800, 600, MainWndProc);
    CurrentMainWindowHooks().confirmDeveloperMode =
        TakeDeveloperModeRequests([this](std::unique_ptr<DeveloperModeRequest> request) {
          consentIds.push_back(request->id);
        });
    Build({});
  }
  void TearDown() override {
    // As at shutdown: workers still running drop their replies from here on.
    if (outletPtr) outletPtr->Detach();
    dispatch.reset();
    RunPosted();
    CurrentMainWindowHooks().confirmDeveloperMode = nullptr;
    platform::ui::ResetForTesting();
  }
  // Runs what was posted to the UI thread so far, on this thread.
  void RunPosted() {
    platform::ui::PostQuitMessage(0);
    platform::ui::RunMessageLoop();
    platform::ui::ResetForTesting();
  }
  void Build(RpcDispatch::Options options) {
    options.registry = registry.get();
    options.wallClock = [this] { return wallMs.load(); };
    if (!options.openExternal) {
      options.openExternal = [log = openLog](const std::string& url) {
        std::lock_guard<std::mutex> lock(log->mutex);
        log->urls.push_back(url);
        return log->result;
      };
    }
    if (!options.revealInFolder) options.revealInFolder = [](const std::string&) { return false; };
    outletPtr = outlet.Make();
    dispatch = std::make_unique<RpcDispatch>(outletPtr, std::make_shared<HostWindowSide>(mainWindow), std::move(options));
  }
  // One request whose answer is sent before HandleMessage returns.
  std::string Inline(const std::string& text) {
    dispatch->HandleMessage(text);
    std::vector<std::string> got = outlet.Take();
    if (got.size() != 1) return "<" + std::to_string(got.size()) + " replies>";
    return got[0];
  }
  // One request answered by a worker.
  std::string Worker(const std::string& text) {
    dispatch->HandleMessage(text);
    std::vector<std::string> got = outlet.WaitFor(1);
    if (got.size() != 1) return "<" + std::to_string(got.size()) + " replies>";
    return got[0];
  }

  CapturingOutlet outlet;
  RpcOutletPtr outletPtr;
  platform::ui::HWND mainWindow = 0;
  std::unique_ptr<RpcDispatch> dispatch;
  struct OpenLog {
    std::mutex mutex;
    std::vector<std::string> urls;
    bool result = true;
  };
  std::shared_ptr<OpenLog> openLog = std::make_shared<OpenLog>();
  std::vector<nlohmann::json> consentIds;
};
