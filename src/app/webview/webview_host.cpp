/*
 * Hosts the app's web UI in a separate Chromium browser whose window is bound to a native window.
 * Initialize loads the asset pack and starts the browser environment; OnEnvironmentCreated then
 * installs the exit handler and asks for the main view; OnControllerCreated binds that view to the
 * main window, installs the request, script, console, window and navigation handlers, and opens
 * the start page. Every browser callback that calls into the host holds a weak_ptr to alive_,
 * which the destructor sets false first, so a callback that arrives late does nothing. Pages of
 * the app origin opened as new windows become popout records in popouts_, removed through
 * RemovePopout and parked in retired_. Start-up failures go through Fatal, which reports, marks
 * the run fatal and posts WM_CLOSE to the main window.
 */
#include "app/webview/webview_host.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "app/fatal_report.h"
#include "base/log.h"
#include "app/webview/startup_script.h"
#include "app/webview/webview_policy.h"
#include "platform/browser_window.h"
#include "platform/paths.h"
#include "platform/shell.h"
#include "platform/ui.h"

namespace ui = platform::ui;

namespace {

// Used only as values for the log's hr= field; nothing here compares a result against them.
constexpr unsigned long kHrFail = 0x80004005UL;
constexpr unsigned long kHrFileNotFound = 0x80070002UL;

// Logs whether the view allows external drops; the hr field is always 0 here.
void ApplyAllowExternalDrop(platform::BrowserView& view) {
  LogPrintf("[webview] AllowExternalDrop=%d hr=0x%08lx\n", view.AllowExternalDrop() ? 1 : 0, 0UL);
}

// Logs the three result codes LockDownSettings returns, one per disabled feature.
void LockDownWebViewSettings(platform::BrowserView& view) {
  platform::SettingsResult r = view.LockDownSettings();
  LogPrintf("[webview] inspection disabled: devTools=0x%08lx contextMenu=0x%08lx accelerators=0x%08lx\n",
            static_cast<unsigned long>(r.devTools), static_cast<unsigned long>(r.contextMenus),
            static_cast<unsigned long>(r.accelerators));
}

// Hands a web address to the desktop's browser; logs when it could not be started.
void OpenInSystemBrowser(const std::string& uri) {
  // An empty address launches nothing and logs nothing.
  if (uri.empty()) return;
  if (!platform::OpenExternal(uri)) LogPrintf("[webview] failed to open external URI: %s\n", uri.c_str());
}

}  // namespace

std::string GetWebViewUserDataFolder() {
  const char* forced = std::getenv("QVN_WEBVIEW_DATA");
  if (forced) {
    // Length is counted in bytes: an empty value or one over 259 bytes falls back to the per-user
    // folder.
    size_t n = std::string(forced).size();
    if (n >= 1 && n <= 259) {
      platform::CreateDirectories(forced);
      return forced;
    }
  }
  std::string base = platform::LocalAppDataDir();
  // Without a per-user folder the result is "", which Initialize passes on as the browser's
  // userDataDir.
  if (base.empty()) return {};
  std::string folder = platform::JoinPath(platform::JoinPath(base, "Quorvane"), "WebView2Data");
  platform::CreateDirectories(folder);
  return folder;
}

namespace {

// The browser's own account of why it ended, line by line, so the log says what it said.
void LogBrowserStderr() {
  // Splits the tail at '\n': "a\nb\n" logs "a" then "b", with no empty line for the final newline,
  // while "a\n\nb" logs an empty middle line.
  const std::string tail = platform::BrowserStderrTail();
  size_t start = 0;
  while (start < tail.size()) {
    size_t end = tail.find('\n', start);
    if (end == std::string::npos) end = tail.size();
    LogPrintf("[webview] browser stderr: %s\n", tail.substr(start, end - start).c_str());
    start = end + 1;
  }
}

// How the browser ended, with the last thing it said.
std::string BrowserEndCause(int waitStatus) {
  // Killed by signal 9 gives "signal 9"; a normal exit with status 1 gives "exit code 1".
  std::string cause = WIFSIGNALED(waitStatus) ? "signal " + std::to_string(WTERMSIG(waitStatus))
                                              : "exit code " + std::to_string(WEXITSTATUS(waitStatus));
  std::string tail = platform::BrowserStderrTail();
  while (!tail.empty() && tail.back() == '\n') tail.pop_back();
  // After trailing newlines are stripped, only the last line is kept: "x\nboom\n" gives "...:
  // boom"; with no newline rfind is npos, npos + 1 is 0, and the whole tail is used.
  if (!tail.empty()) cause += ": " + tail.substr(tail.rfind('\n') + 1);
  return cause;
}

}  // namespace

WebViewHost::WebViewHost() = default;
WebViewHost::WebViewHost(AssetPackSources sources) : pack_(std::move(sources)) {}

WebViewHost::~WebViewHost() {
  *alive_ = false;
  for (auto& record : popouts_) {
    // Each popout window loses its user data and backend before its view is released, so neither
    // points at a record that is about to be freed.
    ui::SetUserData(record->window, nullptr);
    ui::BindBackend(record->window, nullptr);
    record->view.reset();
  }
  popouts_.clear();
  retired_.clear();
  onNavigated_ = nullptr;
  if (window_) ui::BindBackend(window_, nullptr);
  view_.reset();
  // The environment is shut down only after every view it made has been released.
  if (env_) env_->Shutdown();
  env_.reset();
}

void WebViewHost::Fatal(const char* text, const std::string& cause) {
  ReportFatal(text, cause);
  ui::MarkFatal();
  // Closing goes through the main window's own WM_CLOSE rather than ending the run here.
  ui::PostMessage(window_, ui::WM_CLOSE, 0, 0);
}

void WebViewHost::Initialize(HWND window, int wsPort, std::string token, std::string installationId,
                             std::string sessionHandle, std::function<void()> onNavigated) {
  window_ = window;
  wsPort_ = wsPort;
  token_ = std::move(token);
  installationId_ = std::move(installationId);
  sessionHandle_ = std::move(sessionHandle);
  onNavigated_ = std::move(onNavigated);

  // The pack is loaded before the browser starts; on failure no browser is launched at all.
  if (!pack_.Load()) {
    LogPrintf("[webview] FATAL: could not load web asset pack (neither web.pack on disk nor embedded QVNPACK resource) -- qvn:// requests will all 404\n");
    Fatal("The embedded application files are missing or damaged.", "no web.pack or embedded pack could be read");
    return;
  }
  std::string userData = GetWebViewUserDataFolder();
  platform::BrowserLaunchOptions options;
  options.userDataDir = userData;
  // Handed to the browser directly: the host's environment (which every plugin and opener
  // inherits) stays as the user started it.
  options.additionalArguments = WebViewBrowserArguments(std::getenv("QVN_WEBVIEW_DEBUG_PORT"));
  options.headless = !platform::HasDisplay();
  // As root the browser starts only without its sandbox.
  options.noSandbox = geteuid() == 0;
  options.windowClass = kDesktopWindowClass;
  // The browser's window opens at the main window's size: the bounds the view is given once it
  // exists change nothing then, and the page is not laid out again while it loads.
  const ui::Rect bounds = ui::GetWindowRect(window_);
  options.windowWidth = bounds.Width();
  options.windowHeight = bounds.Height();
  if (options.headless) LogPrintf("[webview] no display: running the browser headless\n");
  // Held from the start: a host that closes before the browser answers still shuts it down.
  std::weak_ptr<bool> alive = alive_;
  // The second argument hands the environment a way to post work to the UI thread through
  // ui::PostTask.
  env_ = platform::BrowserEnvironment::Create(
      options, [](std::function<void()> fn) { ui::PostTask(std::move(fn)); },
      [this, alive](std::shared_ptr<platform::BrowserEnvironment> env, const std::string& error) {
        auto a = alive.lock();
        if (a && *a) OnEnvironmentCreated(env != nullptr, error);
      });
  // The sandbox notice is given only when the environment object was created.
  if (env_ && options.noSandbox) {
    LogPrintf("[webview] running as root: Chromium runs without its sandbox; start Quorvane as an ordinary user "
              "to keep it\n");
    TellOnTerminal("Chromium runs without its sandbox because Quorvane runs as root",
                   "start Quorvane as an ordinary user to keep the sandbox");
  }
}

void WebViewHost::OnEnvironmentCreated(bool started, const std::string& error) {
  if (!started) {
    // The log's hr field reads as file-not-found only when no browser executable can be found.
    bool missing = platform::FindBrowserExecutable().empty();
    LogPrintf("[webview] environment creation failed: hr=0x%08lx\n", missing ? kHrFileNotFound : kHrFail);
    // The box keeps its wording; the log and the terminal name a cause the user can mend.
    const std::string known = platform::BrowserStartFailureCause(platform::BrowserStderrTail());
    // A cause recognised in the browser's stderr wins; otherwise the environment's own error text
    // is used.
    const std::string cause = known.empty() ? error : known;
    LogPrintf("[webview] browser: %s\n", cause.c_str());
    LogBrowserStderr();
    Fatal("Chromium could not be started. Please repair or install Chromium and try again.", cause);
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  // The exit handler is installed before the main view is requested.
  env_->SetProcessExitedHandler([this, alive](int status) {
    auto a = alive.lock();
    if (a && *a) OnBrowserExited(status);
  });
  env_->CreateMainView([this, alive](std::shared_ptr<platform::BrowserView> view, const std::string& error) {
    auto a = alive.lock();
    if (a && *a) OnControllerCreated(std::move(view), error);
  });
}

void WebViewHost::OnBrowserExited(int waitStatus) {
  // The user closing the main window ends the browser too; that is a normal end.
  if (mainClosed_) return;
  LogPrintf("[webview] FATAL: browser process exited (wait status %d)\n", waitStatus);
  LogBrowserStderr();
  // Unlike Fatal, this path calls no ReportFatal; the terminal and the log carry the cause.
  TellOnTerminal("Chromium ended unexpectedly", BrowserEndCause(waitStatus));
  ui::MarkFatal();
  ui::PostMessage(window_, ui::WM_CLOSE, 0, 0);
}

void WebViewHost::OnControllerCreated(std::shared_ptr<platform::BrowserView> view, const std::string& error) {
  if (!view) {
    LogPrintf("[webview] controller creation failed: hr=0x%08lx\n", kHrFail);
    if (!error.empty()) LogPrintf("[webview] browser: %s\n", error.c_str());
    Fatal("The application window could not be initialized.", error);
    return;
  }
  view_ = std::move(view);
  // The backend binds the view to the main window and takes the window's current bounds once.
  auto backend = platform::MakeBrowserWindowBackend(view_, window_);
  ui::BindBackend(window_, backend);
  backend->ApplyBounds(ui::GetWindowRect(window_));
  std::weak_ptr<bool> alive = alive_;
  view_->SetClosedHandler([this, alive] {
    auto a = alive.lock();
    if (!a || !*a) return;
    LogPrintf("[webview] main browser window closed\n");
    mainClosed_ = true;
    ui::PostMessage(window_, ui::WM_CLOSE, 0, 0);
  });

  // The resource handler and startup script are in place before Navigate, so the first document is
  // already served from the pack and receives the script.
  ApplyAllowExternalDrop(*view_);
  LockDownWebViewSettings(*view_);
  SetupResourceHandler(*view_);
  InjectStartupScript(*view_);
  SetupConsoleBridge(*view_);
  SetupNewWindowHandler(*view_);
  SetupNavigationPolicy(*view_);

  const std::string start = StartPageUrl();
  LogPrintf("[webview] navigating %s mode to %s\n", "bundled", start.c_str());
  view_->Navigate(start);
  // Runs as soon as navigation is requested, not when the page finishes loading.
  if (onNavigated_) onNavigated_();
}

void WebViewHost::ResizeToClient(HWND) {}

void WebViewHost::ReloadAfterUpdate() {
  // Before OnControllerCreated there is no view to navigate, so the reload only logs.
  if (!view_) {
    LogPrintf("[main] native OTA reload failed\n");
    return;
  }
  if (!pack_.Load()) {
    LogPrintf("[webview] OTA reload failed: active asset pack could not be loaded\n");
    LogPrintf("[main] native OTA reload failed\n");
    return;
  }
  // Navigating to the start page again makes every asset come from the freshly loaded pack.
  view_->Navigate(StartPageUrl());
  LogPrintf("[webview] native OTA Navigate() hr=0x%08lx\n", 0UL);
}

std::optional<platform::WebResourceResponse> WebViewHost::ServeResource(const platform::WebResourceRequest& request) {
  std::string path = UrlToAssetPath(request.uri);
  // Network paths are not answered from the pack; no response is returned for them.
  if (IsNetworkPath(path)) return std::nullopt;
  size_t size = 0;
  std::string mime;
  // Find fills size and mime; a null result means the path is not in the pack and gets a 404 with
  // no body.
  std::shared_ptr<const uint8_t> data = pack_.Find(path, size, mime);
  platform::WebResourceResponse response;
  if (data) {
    LogPrintf("[webview] 200 %s (%zu bytes, %s)\n", path.c_str(), size, mime.c_str());
    response.status = 200;
    response.reason = "OK";
    response.headers.emplace_back("Content-Type", mime);
    // A copy: the response must not depend on the pack, which a reload replaces.
    response.body.assign(data.get(), data.get() + size);
  } else {
    LogPrintf("[webview] 404 %s\n", path.c_str());
    response.status = 404;
    response.reason = "Not Found";
  }
  return response;
}

void WebViewHost::SetupResourceHandler(platform::BrowserView& view) {
  // Registered for the app origin followed by "/", the prefix of every asset address.
  view.AddResourceFilter(std::string(kAppOrigin) + "/");
  std::weak_ptr<bool> alive = alive_;
  view.SetResourceHandler([this, alive](const platform::WebResourceRequest& request)
                              -> std::optional<platform::WebResourceResponse> {
    auto a = alive.lock();
    // After the host is gone no response is produced.
    if (!a || !*a) return std::nullopt;
    return ServeResource(request);
  });
}

void WebViewHost::InjectStartupScript(platform::BrowserView& view) {
  // Uses the values Initialize stored, so the main view and every popout get the same script;
  // Initialize must run first.
  view.AddScriptOnDocumentCreated(BuildStartupScript(wsPort_, token_, installationId_, sessionHandle_),
                                  [](bool ok, const std::string&) {
                                    // A failure is only logged; the page still loads without the
                                    // script.
                                    if (!ok) LogPrintf("[webview] AddScriptToExecuteOnDocumentCreated failed: hr=0x%08lx\n", kHrFail);
                                  });
}

void WebViewHost::SetupConsoleBridge(platform::BrowserView& view) {
  view.SetWebMessageHandler([](const std::string& source, const std::optional<std::string>& text) {
    // Messages from another origin, messages without text and texts ParseConsoleMessage rejects
    // are dropped without a log line.
    if (!IsAppOrigin(source) || !text) return;
    std::string level, message;
    if (!ParseConsoleMessage(*text, level, message)) return;
    LogPrintf("[webview console][%s] %s\n", level.c_str(), message.c_str());
  });
}

void WebViewHost::SetupNavigationPolicy(platform::BrowserView& view) {
  view.SetNavigationStartingHandler([](const std::string& uri) {
    // Returning false lets the navigation go on; true stops it, both for external and for blocked
    // addresses.
    switch (DecideNavigation(uri)) {
      case NavigationDecision::kAllow:
        return false;
      case NavigationDecision::kOpenExternal:
        LogPrintf("[webview] opening external navigation in system browser: %s\n", uri.c_str());
        OpenInSystemBrowser(uri);
        return true;
      case NavigationDecision::kBlock:
        LogPrintf("[webview] blocked navigation: %s\n", uri.c_str());
        return true;
    }
    // A decision outside the three cases also stops the navigation.
    return true;
  });
}

void WebViewHost::SetupNewWindowHandler(platform::BrowserView& view) {
  std::weak_ptr<bool> alive = alive_;
  // Popouts install this same handler, so a window opened from a popout can become a popout too.
  view.SetNewWindowHandler([this, alive](platform::NewWindowRequest& request) {
    auto a = alive.lock();
    if (!a || !*a) return;
    const std::string& uri = request.uri;
    switch (DecideNewWindow(uri)) {
      case NewWindowDecision::kDefault:
        LogPrintf("[webview] NewWindowRequested uri=%s -- not ours, leaving to default handling (likely Document PiP)\n", uri.c_str());
        request.outcome = platform::NewWindowRequest::Outcome::kDefault;
        return;
      case NewWindowDecision::kOpenExternal:
        LogPrintf("[webview] opening popup in system browser: %s\n", uri.c_str());
        OpenInSystemBrowser(uri);
        request.outcome = platform::NewWindowRequest::Outcome::kCancel;
        return;
      case NewWindowDecision::kBlock:
        LogPrintf("[webview] blocked popup URI: %s\n", uri.c_str());
        request.outcome = platform::NewWindowRequest::Outcome::kCancel;
        return;
      case NewWindowDecision::kPopout:
        // CreatePopoutWindow sets the outcome itself, adopting the view or falling back to default
        // handling.
        CreatePopoutWindow(request);
        return;
    }
  });
}

void WebViewHost::CreatePopoutWindow(platform::NewWindowRequest& request) {
  // The new window stays paused until this returns: everything below is in place before the
  // popout runs any script, as a deferral would hold it.
  HWND window = ui::CreateWindow(kPopoutWindowClass, kMainWindowTitle, 1100, 720, PopoutWndProc);
  // Without a native window the request is left to the browser's default handling and nothing is
  // recorded.
  if (window == 0) {
    LogPrintf("[webview] popout: CreateWindowExW failed\n");
    request.outcome = platform::NewWindowRequest::Outcome::kDefault;
    return;
  }
  auto owned = std::make_unique<PopoutRecord>();
  PopoutRecord* record = owned.get();
  record->host = this;
  record->window = window;
  // The raw record pointer stays valid while the record sits in popouts_ or retired_, both owned
  // by this host.
  record->state.removeFromHost = [this, record] { RemovePopout(record); };
  ui::SetUserData(window, &record->state);
  popouts_.push_back(std::move(owned));

  // The popout's view is the one the browser created for the request.
  record->view = request.view;
  platform::BrowserView& view = *record->view;
  ApplyAllowExternalDrop(view);
  // An empty request address stands for the start page; the value is used only in the log lines.
  std::string uri = request.uri.empty() ? StartPageUrl() : request.uri;
  LogPrintf("[webview] popout requested uri: %s\n", uri.c_str());

  LockDownWebViewSettings(view);
  SetupResourceHandler(view);
  InjectStartupScript(view);
  view.SetTitleChangedHandler([window](const std::string& title) {
    if (ui::IsWindow(window) && !title.empty()) ui::SetWindowTitle(window, title);
  });
  SetupNavigationPolicy(view);
  SetupConsoleBridge(view);
  SetupNewWindowHandler(view);
  view.SetNavigationCompletedHandler([](bool success, int webErrorStatus) {
    LogPrintf("[webview] popout NavigationCompleted success=%d webErrorStatus=%d\n", success ? 1 : 0, webErrorStatus);
  });
  view.SetProcessFailedHandler([](int kind) { LogPrintf("[webview] popout ProcessFailed kind=%d\n", kind); });
  // The user closed the popout's browser window: the record goes with its window.
  view.SetClosedHandler([window] {
    if (ui::IsWindow(window)) ui::DestroyWindow(window);
  });

  auto backend = platform::MakeBrowserWindowBackend(record->view, window);
  ui::BindBackend(window, backend);
  backend->ApplyBounds(ui::GetWindowRect(window));
  LogPrintf("[webview] popout controller IsVisible(before put_IsVisible)=%d\n", view.IsVisible() ? 1 : 0);

  // kAdopt makes the browser keep request.view as this popout's page.
  request.outcome = platform::NewWindowRequest::Outcome::kAdopt;
  LogPrintf("[webview] popout deferral completed for %s\n", uri.c_str());
}

void WebViewHost::RemovePopout(PopoutRecord* record) {
  // Linear search by pointer; a record that is not in popouts_ leaves everything unchanged.
  for (auto it = popouts_.begin(); it != popouts_.end(); ++it) {
    if (it->get() != record) continue;
    std::unique_ptr<PopoutRecord> removed = std::move(*it);
    popouts_.erase(it);
    if (removed->view) {
      // The closed handler is cleared before Close, so closing the view does not run the handler
      // that destroys the window again.
      removed->view->SetClosedHandler(nullptr);
      removed->view->Close();
      removed->view.reset();
    }
    ui::SetUserData(removed->window, nullptr);
    // This runs inside the record's own removeFromHost callback: the record is freed on the
    // next removal or with the host, never under its own running callback.
    retired_.clear();
    // retired_ holds at most one record: removing A then B frees A when B is parked.
    retired_.push_back(std::move(removed));
    return;
  }
}
