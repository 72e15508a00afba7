/*
 * Turns counts into progress lines, rewriting one line on a terminal and otherwise logging only
 * when a new tenth is reached.
 */
#include "runtime/ProgressLine.h"

#include "varnel/VarnelLog.h"

#include <algorithm>

CProgressLine::CProgressLine(const char* what, u64 total) : what_(what), total_(total), terminal_(LogGoesToTerminal()) {}

void CProgressLine::Report(u64 done) {
    done = std::min(done, total_);
    const double percent = total_ ? 100.0 * double(done) / double(total_) : 100.0;
    if (terminal_) {
        LogMessage(LogNormal, LogNoNewline, "Completed %d of %d %s (%.1f %%)\r", int(done), int(total_), what_, percent);
        return;
    }
    // Whole tenths reached, counted on the integers so that 100 % is reached only at the total.
    const int tenth = total_ ? int(done * 10 / total_) : 10;
    // With a total of 250, a count of 60 gives tenth 2 and is logged; 74 is still tenth 2 and
    // stays silent.
    if (tenth <= lastTenth_) return;
    lastTenth_ = tenth;
    LogMessage(LogNormal, 0, "Completed %d of %d %s (%.1f %%)", int(done), int(total_), what_, percent);
}

void CProgressLine::End() { LogMessage(LogNormal, 0, "%s", ""); }
