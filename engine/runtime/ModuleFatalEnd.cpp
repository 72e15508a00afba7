#include "runtime/ModuleFatalEnd.h"

#include "varnel/VarnelLog.h"

#include "platform/Module.h"

namespace {

// What the module shows through this program. The module has written its line to standard error
// itself: a program whose fatal lines go there too (or that asks for a key instead of a message)
// adds nothing. The handler is read at the fatal error, not when the module is loaded, so that a
// handler installed later (a window system started after the network was built) shows it.
void ShowModuleFatalLine(const char* title, const char* text) {
    if (fatalMessageBox == 1 && FatalMessageHandler() != FatalMessageOnStandardError) ShowFatalMessage(title, text);
}

}  // namespace

void HandFatalEndToModule(void* module) {
    static const SHostFatalEnd host{sizeof(SHostFatalEnd), ShowModuleFatalLine, EndProcessAfterFatal};
    // A module without the entry (a stand-in, a build before it) is no error.
    if (!module) return;
    if (auto take = reinterpret_cast<TakeHostFatalEndFn>(platform::FindSymbol(module, kTakeHostFatalEndEntry))) take(&host);
}
