#pragma once
// Two process-wide watchers that tell a control about events not sent to its own window:
// ActivityHook reports the keyboard focus entering or leaving a watched widget or any of its
// descendants, KeyboardHook hands every key press of the user-interface thread to its receivers.
// Each rests on one application event filter installed at first use (once an application object
// exists) and kept until the process ends; receivers are called in the order of their addresses,
// with the registry's lock held (re-entrant, so a receiver may register or leave from inside).
#include <cstdint>

class QWidget;

class ActivityHook {
public:
    /// A receiver of focus changes.
    class INotify {
    public:
        /// `active` is true when `window` received the focus, false when it lost it; `window` is
        /// the widget the focus event went to (the watched one or a descendant).
        virtual void OnActivityChange(bool active, QWidget* window) = 0;

    protected:
        ~INotify() = default;
    };

    /// Sets the receiver's watched widget (inserting the receiver or replacing its widget).
    /// False only when memory runs out; nothing changes then.
    bool Add(INotify* receiver, QWidget* window);
    /// Removes the receiver if it is registered.
    void Delete(INotify* receiver);
    /// Whether the receiver is registered.
    bool IsExist(INotify* receiver);
};

class KeyboardHook {
public:
    /// A receiver of key presses.
    class Notify {
    public:
        /// A key went down (auto-repeats included): its virtual-key code and key data (repeat
        /// count in bits 0-15, scan code in bits 16-23, bit 30 set for an auto-repeat).
        virtual void OnKeyDown(std::uint32_t virtualKey, std::uint32_t keyData) = 0;

    protected:
        ~Notify() = default;
    };

    /// Inserts the receiver (a second insertion changes nothing). False only when memory runs out.
    bool Add(Notify* receiver);
    /// Removes the receiver if present.
    void Delete(Notify* receiver);
    /// Whether the receiver is registered.
    bool IsExist(Notify* receiver);
};

/// Virtual-key codes the controls look at.
inline constexpr std::uint32_t kVirtualKeyEscape = 0x1B;

class QKeyEvent;
/// The virtual-key code of a Qt key event (0 for keys without one).
std::uint32_t VirtualKeyOf(const QKeyEvent& event);
