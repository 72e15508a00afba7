#pragma once
// The progress line of a long phase of the network build: "Completed %d of %d <what> (%.1f %)".
#include "varnel/VarnelTypes.h"

/// On a terminal the line overwrites itself at every report (a carriage return and no line end),
/// so that it reads as one line that counts up. Where the log is not a terminal (a log file, a
/// pipe, a host's log window) each report would stay a line of its own: there a report is a whole
/// line, and only the first one at or past each tenth of the total (10 %, 20 %, ... 100 %). Either
/// way a count above the total is shown as the total.
class CProgressLine {
public:
    /// `what` names the items counted ("neurons", "tracts"); it must outlive the line.
    CProgressLine(const char* what, u64 total);
    /// The count done so far; any thread may report, one at a time.
    void Report(u64 done);
    /// Ends the phase's progress with an empty line.
    void End();

private:
    const char* what_;
    u64 total_;
    bool terminal_;
    int lastTenth_ = 0;  ///< whole lines: the last tenth written (0: none yet)
};
