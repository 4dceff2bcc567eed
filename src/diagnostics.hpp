// Diagnostics: the lines of progress, warning and error that the program
// writes to standard error. Writing them is best effort: a line that cannot
// be written is dropped, and never ends the program or the thread that wrote it.
#pragma once

#include <string_view>

namespace wendlow {

// Writes `line` and a line feed to standard error with one write where the
// system allows (the line may hold line feeds of its own, as an error report
// does). Never throws and never raises SIGPIPE; a failed write (a closed
// descriptor, a terminal that went away, a full disk, a pipe with no reader)
// drops the rest of the line silently.
void print_diagnostic(std::string_view line) noexcept;

// Puts /dev/null on each of the descriptors 0, 1 and 2 that is closed, so
// that nothing the program opens later lands on one of them and is taken for
// a standard stream. The stand-in can be neither read from (0) nor written to
// (1, 2), so the stream still fails as a closed one does (EBADF). Called
// first thing in main, before anything is opened.
void reserve_standard_streams() noexcept;

}  // namespace wendlow
