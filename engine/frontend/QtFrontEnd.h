#pragma once
// The window system of the engine's front ends with Qt: it fills `frontEndHost` (the front end's
// dialogs by template id, their places, the message pump, the key table from the dialogs' keys,
// the message boxes, the log window of a host) and the log reporter's fatal message box when the
// engine library is loaded. The standalone front end makes its own application object when a
// display is there; a host program (the IDE) brings one.
#include "varnel/VarnelTypes.h"

#include <Qt>

class QWidget;

/// Puts the Qt entries into frontEndHost and the log reporter (the engine's installer does it when
/// the library is loaded, InstallEngineHooks).
void InstallQtFrontEnd();

/// The virtual-key number of a key (0: none): letters and digits as their upper-case characters,
/// the function, cursor and editing keys by the window system's numbers.
u16 VirtualKeyOf(int key, Qt::KeyboardModifiers modifiers);
/// The key table's entry of a key: F1 has entry 254, the others their virtual key.
u8 KeyTableEntryOf(int key, Qt::KeyboardModifiers modifiers);

/// Forgets that the front end's loop pumps (its key releases are then taken at once; tests).
void ResetDeferredKeyReleases();

/// The widget of a dialog handle that createDialog gave out (null for null).
QWidget* DialogWidget(void* handle);
/// Whether the widget is one of the front end's dialogs (or inside one).
bool InFrontEndDialog(const QWidget* widget);
