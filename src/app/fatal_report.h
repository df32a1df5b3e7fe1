#pragma once
// How a host that cannot start, or cannot go on, tells the person who started it why. Main (UI)
// thread: the message box runs a dialog program and waits for it.
#include <string>

// One line on standard error: "quorvane: " + text, then " (" + cause + ")" when there is a cause.
// Whoever started the host from a terminal or a script learns why it ended (or what it runs
// without), with or without a display, wherever the log went.
void TellOnTerminal(const std::string& text, const std::string& cause = {});

// That line, then the error box of the main window's title (without a display the box is only
// logged).
void ReportFatal(const std::string& text, const std::string& cause = {});
