/*
 * Turns the terminal's byte stream into key presses. Entering raw mode saves the terminal's modes
 * and arranges their return at exit; reading then polls standard input, gathers bytes in a pending
 * buffer and decodes as many keys as the caller has room for. The raw flag decides who gives the
 * modes back: whoever clears it, by restoring or by taking the saved modes over, does so once.
 */
#include "platform/ConsoleInput.h"

#include "ConsoleModes.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace platform {
namespace {

std::mutex g_lock;
termios g_original;
std::atomic<bool> g_raw{false};
bool g_exitHookInstalled = false;
bool g_inputEnded = false;  // the terminal hung up: poll would report it at once, every time

// Bytes read but not yet handed out (more keys came than the caller had room for).
char g_pending[256];
size_t g_pendingCount = 0;

// Maps the number of a "ESC [ number ~" sequence. The function key numbers have gaps at 16 and 22,
// hence three runs: 15 gives F5, 17 gives F6, 21 gives F10 and 23 gives F11.
uint16_t FunctionKeyOfTilde(int number) {
    switch (number) {
        case 1: case 7: return KeyHome;
        case 2: return KeyInsert;
        case 3: return KeyDelete;
        case 4: case 8: return KeyEnd;
        case 5: return KeyPageUp;
        case 6: return KeyPageDown;
        case 11: case 12: case 13: case 14: case 15: return uint16_t(KeyF1 + (number - 11));
        case 17: case 18: case 19: case 20: case 21: return uint16_t(KeyF1 + 5 + (number - 17));
        case 23: case 24: return uint16_t(KeyF1 + 10 + (number - 23));
        default: return 0;
    }
}

uint16_t KeyOfFinal(char c) {
    switch (c) {
        case 'A': return KeyUp;
        case 'B': return KeyDown;
        case 'C': return KeyRight;
        case 'D': return KeyLeft;
        case 'H': return KeyHome;
        case 'F': return KeyEnd;
        case 'P': return KeyF1;
        case 'Q': return uint16_t(KeyF1 + 1);
        case 'R': return uint16_t(KeyF1 + 2);
        case 'S': return uint16_t(KeyF1 + 3);
        default: return 0;
    }
}

ConsoleKey KeyOfCharacter(unsigned char c) {
    // Both cases share the capital as key code while the character keeps its case: 'q' gives code
    // 'Q' with character 'q'.
    if (c >= 'a' && c <= 'z') return {uint16_t(c - 'a' + 'A'), char(c)};
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return {c, char(c)};
    switch (c) {
        case 0x7F: case 0x08: return {KeyBackspace, 0};
        case '\r': case '\n': return {KeyEnter, 0};
        case '\t': return {KeyTab, 0};
        case ' ': return {KeySpace, ' '};
        case '+': case '=': return {KeyPlus, char(c)};
        case '-': case '_': return {KeyMinus, char(c)};
        case ',': return {KeyComma, ','};
        case '.': return {KeyPeriod, '.'};
        default: return {0, c >= 0x20 ? char(c) : char(0)};
    }
}

// An escape sequence starting at bytes[0] (ESC): the key and the bytes it takes.
ConsoleKey DecodeEscape(const char* bytes, size_t count, size_t* length) {
    // An ESC that opens no known sequence is the Escape key itself; only that byte is taken, and
    // the next one is decoded on its own.
    if (count < 2 || (bytes[1] != '[' && bytes[1] != 'O')) {
        *length = 1;
        return {KeyEscape, 0};
    }
    if (bytes[1] == 'O') {  // SS3: F1-F4, cursor keys in application mode
        if (count < 3) {
            *length = 2;
            return {0, 0};
        }
        *length = 3;
        return {KeyOfFinal(bytes[2]), 0};
    }
    // CSI: "[[A" .. "[[E" is the Linux console's F1-F5.
    if (count >= 4 && bytes[2] == '[') {
        *length = 4;
        const char c = bytes[3];
        return {uint16_t(c >= 'A' && c <= 'E' ? KeyF1 + (c - 'A') : 0), 0};
    }
    size_t i = 2;
    int first = -1;
    bool inFirst = true;
    while (i < count) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= '0' && c <= '9') {
            // Only the first parameter counts. "ESC [ 1 ; 5 A" stops collecting at the semicolon
            // and yields KeyUp, its modifier dropped.
            if (inFirst) first = (first < 0 ? 0 : first) * 10 + (c - '0');
            // The cap keeps a long run of digits from overflowing the int; no key has a number
            // that high.
            if (first > 1000) first = 1000;
        } else if (c == ';') {
            inFirst = false;
        } else if (c >= 0x40 && c <= 0x7E) {
            *length = i + 1;
            if (c == '~') return {FunctionKeyOfTilde(first), 0};
            return {KeyOfFinal(char(c)), 0};
        } else if (c < 0x20 || c > 0x3F) {
            break;  // not part of a control sequence: stop before it
        }
        ++i;
    }
    *length = i;
    return {0, 0};
}

void InstallExitHookLocked() {
    if (g_exitHookInstalled) return;
    g_exitHookInstalled = true;
    // The hook takes g_lock itself, but only when the process exits, not here where the lock is
    // already held. It does nothing if the modes were given back earlier.
    atexit([] { RestoreConsoleInput(); });
}

}  // namespace

// Each step consumes at least one byte, so the loop ends. Sequences without a known key still fill
// an entry, with code 0. When `max` is reached the rest stays unread: "a" followed by "ESC [ A"
// with max 1 returns 1 and sets `used` to 1.
int DecodeConsoleKeys(const char* bytes, size_t count, ConsoleKey* keys, int max, size_t* used) {
    size_t at = 0;
    int n = 0;
    while (at < count && n < max) {
        size_t length = 1;
        ConsoleKey key;
        if (bytes[at] == 0x1B) {
            key = DecodeEscape(bytes + at, count - at, &length);
        } else {
            key = KeyOfCharacter(static_cast<unsigned char>(bytes[at]));
        }
        keys[n++] = key;
        at += length;
    }
    if (used) *used = at;
    return n;
}

bool EnterRawConsoleInput() {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_raw.load()) return true;
    if (isatty(STDIN_FILENO) != 1) return false;
    termios original;
    if (tcgetattr(STDIN_FILENO, &original) != 0) return false;
    termios raw = original;
    raw.c_lflag &= ~tcflag_t(ICANON | ECHO | ECHONL | IEXTEN);
    // Without these translations Enter arrives as the byte the terminal sent, and Ctrl-S and
    // Ctrl-Q come through as input instead of pausing output. ISIG is left as it was, so Ctrl-C
    // can still raise its signal.
    raw.c_iflag &= ~tcflag_t(IXON | ICRNL | INLCR | IGNCR);
    // With both at 0 a read returns at once with whatever is there; the waiting is left to poll.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    g_original = original;
    InstallExitHookLocked();
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return false;
    g_pendingCount = 0;
    g_inputEnded = false;
    // Set last, so that a failed switch leaves the flag clear and a later restore has nothing to
    // do.
    g_raw.store(true);
    return true;
}

void RestoreConsoleInput() {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_raw.exchange(false)) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &g_original);
}

bool ConsoleInputIsRaw() { return g_raw.load(); }

// Hands the saved modes to the caller without touching the terminal. Clearing the flag disarms the
// exit hook, so the caller must now put the modes back. When it returns false, `original` is left
// unwritten.
bool TakeRawConsoleModes(termios* original) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_raw.exchange(false)) return false;
    *original = g_original;
    return true;
}

int ReadConsoleKeys(ConsoleKey* keys, int max, int timeoutMs) {
    if (!g_raw.load() || max <= 0) return 0;
    // Bytes left from an earlier call are decoded first, without polling or waiting.
    if (g_pendingCount == 0) {
        if (g_inputEnded) {
            // Sleeps out the timeout, so that a caller looping on a closed terminal does not spin.
            poll(nullptr, 0, timeoutMs);
            return -1;
        }
        pollfd p = {STDIN_FILENO, POLLIN, 0};
        const int ready = poll(&p, 1, timeoutMs);
        if (ready <= 0) return 0;
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
            g_inputEnded = true;
            // A hang-up can come with bytes still to read; these are delivered first, and -1
            // follows once the buffer is empty.
            if (!(p.revents & POLLIN)) return 0;
        }
        const ssize_t got = read(STDIN_FILENO, g_pending, sizeof g_pending);
        if (got <= 0) {
            // An interrupted or momentarily empty read leaves the input open for the next call.
            if (got == 0 || (errno != EINTR && errno != EAGAIN)) g_inputEnded = true;
            return 0;
        }
        g_pendingCount = size_t(got);
    }
    size_t used = 0;
    const int n = DecodeConsoleKeys(g_pending, g_pendingCount, keys, max, &used);
    memmove(g_pending, g_pending + used, g_pendingCount - used);
    g_pendingCount -= used;
    return n;
}

}  // namespace platform
