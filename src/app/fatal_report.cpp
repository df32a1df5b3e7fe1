/*
 * Reports a failure to whoever started the host: one flattened line on standard error, plus, for
 * fatal reports, an error box titled like the main window.
 */
#include "app/fatal_report.h"

#include <cstdio>

#include "base/constants.h"
#include "platform/dialogs.h"

void TellOnTerminal(const std::string& text, const std::string& cause) {
  std::string line = cause.empty() ? text : text + " (" + cause + ")";
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';  // one line, whatever a cause quotes
  }
  std::fprintf(stderr, "quorvane: %s\n", line.c_str());
  std::fflush(stderr);
}

void ReportFatal(const std::string& text, const std::string& cause) {
  TellOnTerminal(text, cause);
  // The box shows only the text; the cause reaches the terminal line alone.
  platform::ShowMessageBox(kMainWindowTitle, text, platform::MessageBoxKind::Error);
}
