#pragma once
// Shared between the console sources: the terminal modes that raw console input replaced.
#include <termios.h>

namespace platform {

/// When raw console input is active: ends it without touching the terminal and gives the modes to
/// restore in `*original`. False when it is not active.
bool TakeRawConsoleModes(termios* original);

}  // namespace platform
