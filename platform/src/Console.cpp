#include "platform/Console.h"

#include "ConsoleModes.h"

#include <termios.h>
#include <unistd.h>

namespace platform {

bool StdinIsTerminal() { return isatty(STDIN_FILENO) == 1; }

void WaitForKeyPress() {
    if (!StdinIsTerminal()) return;
    termios saved;
    if (tcgetattr(STDIN_FILENO, &saved) != 0) return;
    termios raw = saved;
    // Raw console input in force: the terminal gets its own modes back after the key, since a
    // fatal prompt is the last thing the process does.
    TakeRawConsoleModes(&saved);
    raw.c_lflag &= ~(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    char c;
    (void)!read(STDIN_FILENO, &c, 1);
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

}  // namespace platform
