#pragma once
// The choice of the log file's folder at start-up (UI thread, before any other thread runs).

// Redirects standard output to "Quorvane.log" beside the executable, else (that folder cannot be
// written, or another running host writes its log there) in the per-user data folder; truncates
// it, writes a BOM and the first line. The log belongs to this run until the process ends.
// Without either folder, standard output stays as it is.
void SetupLogFile();
