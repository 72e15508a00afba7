#pragma once
// The engine's fatal end, handed to the libraries it loads that carry their own copy of the log.

/// Hands `module` (just loaded) this program's fatal end when the module takes one (it exports
/// kTakeHostFatalEndEntry of the log): the module's fatal errors then reach the message that this
/// program shows for its own (the message box of a program with windows) and end the process as
/// this program's own do (its exit hook where one is installed). A module without the entry keeps
/// its own end: its fatal lines stay on standard error.
void HandFatalEndToModule(void* module);
