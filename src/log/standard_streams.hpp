#pragma once

#include "log/buffered_output.hpp"

namespace quorvia::log {

// The process's standard output and standard error, each through a buffered writer of its own
// (see BufferedOutput): access log lines go to the first, structured and plain lines to the
// second, so no request thread ever waits for a terminal or a pipe. Created at first use and
// never destroyed, as lines may come from any thread until the very end; what is pending at a
// normal exit is flushed then. Standard error keeps its lines in the order they were handed
// over, across threads.
//
// While lines of either are being dropped (a reader that has stopped reading), standard error
// reports it at most once per second with a warn line "log lines dropped" whose "log" is
// "structured" or "access", "count" the lines dropped since the last report and "total" those
// dropped since the start.
BufferedOutput& standardOutput();
BufferedOutput& standardError();

// Waits until what both were handed has been written. Called before the process ends.
void flushStandardStreams();

}  // namespace quorvia::log
