// Temporary files that no stop of the process may leave behind.
#ifndef SBK_BASE_PENDINGFILES_H
#define SBK_BASE_PENDINGFILES_H

#include <string>

namespace sbk {

// A process-wide record of the temporary files in use (an AtomicFile's new
// file before its rename, a scratch file), so that the stops that run no
// destructors can still remove them: the fatal stop of the layers (through
// exit), and the signals that end the process, once a program has called
// RemovePendingFilesOnSignals. Only SIGKILL (and a crash) can leave one.
//
// The record is a fixed table that a signal handler may read; it holds up
// to 64 files at a time, each named by an absolute path of at most 4095
// bytes. A file beyond that is not recorded (its owner still removes it
// in the ordinary way).

// Records the file (a relative path is taken from the working directory
// now) and gives its slot, or -1 when it could not be recorded.
int AddPendingFile(const std::string& path);

// Forgets the slot's file (once it is renamed or removed); -1 is ignored.
void DropPendingFile(int slot);

// Removes every file recorded by this process (a child made by fork leaves
// its parent's files alone). Async-signal-safe: it only reads the table and
// calls getpid and unlink.
void RemovePendingFiles();

// For programs, at the start of main: SIGHUP, SIGINT, SIGQUIT, SIGTERM,
// SIGPIPE, SIGALRM and SIGABRT remove the recorded files and then end the
// process with the signal's default action, as before (a signal that was
// ignored when the program started stays ignored). SIGXFSZ is ignored, so
// that a write beyond the file-size limit fails (EFBIG) and is reported by
// the writer like any other failed write, instead of killing the process
// in the middle of it. The library itself never changes a signal's action:
// the process embedding it owns them.
void RemovePendingFilesOnSignals();

} // namespace sbk

#endif
