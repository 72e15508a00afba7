#pragma once
// The standalone front end's dialogs on their templates' widgets: the control window (103), the
// stimulus panel (109), the configuration sheet (pages 104, 107, 106) and the experiment panel
// (108). Each dialog keeps its block as user data; closing one hides it.
#include "control/ConfigurationSheet.h"
#include "varnel/VarnelTypes.h"

#include <QObject>
#include <QString>

#include <cstdint>

class QDialog;
class QTabWidget;
class QWidget;
struct SSimulationBlock;

/// The control window's procedure: buttons, the transparency slider, the expanding tweaks.
class CToolboxWindow : public QObject {
public:
    /// Sets up the control window on `dialog` for `block` (the dialog's initialisation).
    CToolboxWindow(QWidget* dialog, SSimulationBlock* block);
    static CToolboxWindow* Of(const QWidget* dialog);

    /// Button texts and enabled states from the simulation's state.
    void UpdateButtons();
    /// Slider position and label from the block's transparency.
    void UpdateTransparencyControls();
    /// A click on button `id` (ignored while the button is disabled or within 300 ms of the last).
    void Command(u32 id);
    /// The slider moved to `position` by the user.
    void SliderMoved(int position);
    bool Expanded() const { return expanded; }

    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void SetExpanded(bool on);

    QWidget* dialog;
    SSimulationBlock* block;
    bool expanded = false;
    u32 shownState = ~0u;  ///< the state the buttons show
};

/// The stimulus panel's procedure: four sliders set the sensory stimulator's rates.
class CStimulusPanel : public QObject {
public:
    CStimulusPanel(QWidget* dialog, SSimulationBlock* block);
    static CStimulusPanel* Of(const QWidget* dialog);
    /// A slider moved: all four positions go to the stimulator.
    void SliderMoved();
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    QWidget* dialog;
    SSimulationBlock* block;
};

/// What the configuration sheet asks of the user besides its pages: the toolkit's dialogs, or a
/// test's own.
class IConfigurationSheetDialogs {
public:
    virtual ~IConfigurationSheetDialogs() = default;
    /// The folder browser: false when cancelled.
    virtual bool ChooseFolder(QWidget* owner, const QString& title, const QString& start, QString* folder) = 0;
};
/// The toolkit's folder browser.
IConfigurationSheetDialogs& SystemConfigurationSheetDialogs();

/// The configuration sheet over a block: its pages write into the block at once, OK applies the
/// chosen geometry, Cancel (the button, Escape, closing) puts the block back as it was.
class CConfigurationSheet {
public:
    /// Makes the sheet and its pages; Ok() is false (and "Failed to create Property Sheet." is
    /// logged) when a page's template is missing.
    /// `dialogs` (kept by reference) is what the sheet asks the user with.
    CConfigurationSheet(QWidget* owner, SSimulationBlock* block,
                        IConfigurationSheetDialogs& dialogs = SystemConfigurationSheetDialogs());
    ~CConfigurationSheet();
    CConfigurationSheet(const CConfigurationSheet&) = delete;
    CConfigurationSheet& operator=(const CConfigurationSheet&) = delete;

    bool Ok() const { return dialog != nullptr; }
    QDialog* Dialog() const { return dialog; }
    QWidget* Page(u32 id) const;
    QTabWidget* Tabs() const { return tabs; }
    /// Runs the sheet modally until OK or Cancel.
    int Exec();
    /// The OK and Cancel buttons' effects.
    void Accept();
    void Reject();

private:
    void InitSimulationPage();
    void InitVisualizationPage();
    void InitCapturePage();
    void WorkerTextChanged();
    void ApplyPages();

    SSimulationBlock* block;
    SConfigurationSheetFields fields;  ///< what the pages show and write, in `block`
    IConfigurationSheetDialogs& dialogs;
    QDialog* dialog = nullptr;
    QTabWidget* tabs = nullptr;
    QWidget* simulation = nullptr;
    QWidget* visualization = nullptr;
    QWidget* capture = nullptr;
    bool rewriting = false;
};

/// Shows the configuration sheet modally over `owner` for `block`; 1 when it has closed.
int ShowConfigurationSheet(QWidget* owner, SSimulationBlock* block);

/// Messages of the experiment panel's procedure (the window system's numbers).
enum DialogMessage : u32 {
    WM_CLOSE = 0x0010,
    WM_NOTIFY = 0x004E,
    WM_KEYDOWN = 0x0100,
    WM_KEYUP = 0x0101,
    WM_SYSKEYDOWN = 0x0104,
    WM_SYSKEYUP = 0x0105,
    WM_INITDIALOG = 0x0110,
};

extern "C" {
/// The experiment panel's procedure for host dialog 108: WM_INITDIALOG (lParam: the block) fills
/// its grid with the experiment switches; WM_NOTIFY from the grid (wParam 1033, lParam the
/// grid's notification) sets the switch's block byte; WM_CLOSE hides the panel; the key messages
/// (wParam: the virtual key) set and clear the key table. 1 for the first three, 0 otherwise.
__attribute__((visibility("default"))) intptr_t ExperimentDlgProc(void* dialog, u32 message, uintptr_t wParam,
                                                                  intptr_t lParam);
}

/// Wires a loaded experiment panel's grid and close button to ExperimentDlgProc.
void AttachExperimentPanel(QWidget* dialog, SSimulationBlock* block);
