#include "app/host_entry.h"

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "app/command_line.h"
#include "app/fatal_report.h"
#include "app/host_main.h"
#include "app/single_instance.h"
#include "base/constants.h"
#include "base/log.h"
#include "platform/browser.h"
#include "platform/browser_x11.h"
#include "platform/dialogs.h"
#include "platform/paths.h"
#include "platform/shell.h"
#include "platform/ui.h"

namespace ui = platform::ui;

namespace {

// A start that cannot go on is told to the person on stderr, and in a dialog when the display
// can show one. Nothing is logged: the log is not open yet, and opening it would write.
void TellUser(const std::string& text, platform::MessageBoxKind kind, bool displayUsable) {
  TellOnTerminal(text);
  if (displayUsable) platform::ShowMessageBox(kMainWindowTitle, text, kind);
}

// How long the single-instance listener waits for the UI thread before it answers "shown" anyway
// (a busy loop that has not ended still runs the request); less than a second start waits.
constexpr std::chrono::milliseconds kRaiseWait{1000};

// A second start's request, on the single-instance listener's thread: true once the UI thread
// has raised the main window and the host goes on running; false when its loop has ended (the
// loop drops the task unrun, which breaks the promise) or its main window is on its way out.
bool RaiseMainWindow() {
  auto raised = std::make_shared<std::promise<bool>>();
  std::future<bool> answer = raised->get_future();
  const bool posted = ui::PostTask([raised] {
    const std::vector<ui::HWND> windows = ui::EnumWindows();
    if (windows.empty()) return raised->set_value(false);
    const ui::HWND mainWindow = windows.front();  // the main window is the first one created
    LogPrintf("[main] a second start asked for the main window\n");
    ui::ActivateWindow(mainWindow);
    // A close already on its way (a signal, the user) is handled before this second task.
    ui::PostTask([raised, mainWindow] { raised->set_value(ui::IsWindow(mainWindow)); });
  });
  if (!posted) return false;
  if (answer.wait_for(kRaiseWait) != std::future_status::ready) return true;
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return false;
  }
}

}  // namespace

int HostMain(int argc, char** argv) {
  if (std::optional<int> answered = AnswerCommandLine(argc, argv)) return *answered;

  // A named X display that does not answer would only show up later as a browser that exits.
  const char* display = std::getenv("DISPLAY");
  if (display && *display && !platform::x11::Available()) {
    TellUser(std::string("cannot open display ") + display + ".", platform::MessageBoxKind::Error, false);
    return 1;
  }
  const bool displayUsable = platform::HasDisplay();
  // The browser makes its socket folder among the temporary files; where it cannot, it would
  // only end as a browser that does not start.
  if (const std::string problem = platform::BrowserTempDirProblem(); !problem.empty()) {
    TellUser(problem, platform::MessageBoxKind::Error, displayUsable);
    return 1;
  }

  // The lock comes before the log: a second start must not truncate the first one's log.
  std::unique_ptr<SingleInstance> instance;
  const std::string dataRoot = platform::LocalAppDataDir();
  if (!dataRoot.empty()) {
    SingleInstance::Result result = SingleInstance::Acquire(platform::JoinPath(dataRoot, kProductFolderName));
    switch (result.outcome) {
      case SingleInstance::Outcome::kAlreadyRunning:
        TellUser(result.message, platform::MessageBoxKind::Info, displayUsable);
        return 1;
      case SingleInstance::Outcome::kFailed:
        TellUser(result.message, platform::MessageBoxKind::Error, displayUsable);
        return 1;
      case SingleInstance::Outcome::kAcquired:
        instance = std::move(result.instance);
        break;
    }
  }
  HostOptions options;
  // Listening starts once the log is open, so a failure to listen is logged.
  options.afterLogOpened = [&instance] {
    if (!instance) return;
    if (std::string failed = instance->Listen(RaiseMainWindow); !failed.empty()) {
      LogPrintf("[main] second starts will not be answered: %s\n", failed.c_str());
    }
  };
  return RunHost(options);
}
