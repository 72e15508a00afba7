#pragma once
// Single key presses from the terminal of standard input, for a console program that reacts to
// keys while it runs. The terminal goes into a raw mode (no line editing, no echo; Ctrl+C and the
// other signal keys still signal) and gets its own modes back on every way out: an explicit
// restore, the program's exit, and the key prompt of a fatal message.
#include <cstddef>
#include <cstdint>

namespace platform {

/// Key codes: the virtual-key numbers of the window system the design comes from, so that key
/// tables indexed by them read the same for window and console keys. Letters and digits are their
/// upper-case ASCII codes.
enum ConsoleKeyCode : uint16_t {
    KeyBackspace = 0x08,
    KeyTab = 0x09,
    KeyEnter = 0x0D,
    KeyEscape = 0x1B,
    KeySpace = 0x20,
    KeyPageUp = 0x21,
    KeyPageDown = 0x22,
    KeyEnd = 0x23,
    KeyHome = 0x24,
    KeyLeft = 0x25,
    KeyUp = 0x26,
    KeyRight = 0x27,
    KeyDown = 0x28,
    KeyInsert = 0x2D,
    KeyDelete = 0x2E,
    KeyF1 = 0x70,  ///< F1 .. F12 are 0x70 .. 0x7B
    KeyF12 = 0x7B,
    KeyPlus = 0xBB,
    KeyComma = 0xBC,
    KeyMinus = 0xBD,
    KeyPeriod = 0xBE,
};

/// One key press read from the terminal.
struct ConsoleKey {
    uint16_t code;  ///< ConsoleKeyCode or an upper-case letter or digit; 0 for an unknown key
    char text;      ///< the character typed (0 for function and cursor keys)
};

/// Decodes terminal input: plain characters, a lone escape, and the escape sequences of function
/// and cursor keys (xterm, VT220 and Linux console forms). `bytes` must hold everything read in one
/// go, since a lone escape is told from a sequence by what follows it. Returns the number of keys
/// written (at most `max`) and sets `*used` to the bytes they took.
int DecodeConsoleKeys(const char* bytes, size_t count, ConsoleKey* keys, int max, size_t* used);

/// Puts the terminal of standard input into raw mode. False, and nothing changed, when standard
/// input is not a terminal (closed, a file, a pipe): then no key is ever read from it.
bool EnterRawConsoleInput();

/// Gives the terminal the modes it had before EnterRawConsoleInput; nothing when it is not raw.
void RestoreConsoleInput();

/// Whether the terminal is in the raw mode of EnterRawConsoleInput.
bool ConsoleInputIsRaw();

/// Waits at most `timeoutMs` for input from the raw terminal and decodes what came into up to
/// `max` keys. 0 at once when the terminal is not raw; -1 (after waiting) once its input has ended
/// (the terminal hung up).
int ReadConsoleKeys(ConsoleKey* keys, int max, int timeoutMs);

}  // namespace platform
