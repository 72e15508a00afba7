#pragma once

namespace platform {

/// True when standard input is an interactive terminal.
bool StdinIsTerminal();

/// Waits for one key press on the terminal without echo; returns at once when standard
/// input is not a terminal, so an unattended run never hangs.
void WaitForKeyPress();

}  // namespace platform
