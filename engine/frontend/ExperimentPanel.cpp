// The experiment panel: one check item per switch of the block, in the panel's property grid.
#include "SimulationBlock.h"
#include "control/ExperimentSwitches.h"
#include "control/FrontEndHost.h"
#include "frontend/ControlDialogs.h"
#include "frontend/HostDialogs.h"
#include "frontend/PropertyGrid.h"

#include <QCloseEvent>

namespace {

constexpr u32 kVirtualKeyF1 = 0x70;

// Hides the panel instead of closing it.
class CExperimentPanelFilter : public QObject {
public:
    using QObject::QObject;
    // Takes over the panel's close event: it is ignored and sent on as WM_CLOSE, which hides the
    // widget, so the grid and its block stay in place for the next showing. Returning true keeps
    // the event from the panel's own handler.
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (e->type() != QEvent::Close || !watched->isWidgetType()) return QObject::eventFilter(watched, e);
        e->ignore();
        ExperimentDlgProc(static_cast<QWidget*>(watched), WM_CLOSE, 0, 0);
        return true;
    }
};

}  // namespace

extern "C" intptr_t ExperimentDlgProc(void* handle, u32 message, uintptr_t wParam, intptr_t lParam) {
    auto* dialog = static_cast<QWidget*>(handle);
    if (!dialog) return 0;
    switch (message) {
    case WM_INITDIALOG: {
        auto* block = reinterpret_cast<SSimulationBlock*>(lParam);
        SetDialogBlock(dialog, block);
        auto* grid = DialogControl<CPropertyGrid>(dialog, IDC_EXPERIMENT_GRID);
        if (grid && block) {
            // The rows' indices are the items' store indices: the grid starts empty.
            grid->ResetContent();
            // Fills the table for this block before the loop reads its rows. ExperimentSwitchTable
            // and ExperimentRows run in parallel: entry i of both describes the same switch and
            // becomes grid item i, the index WM_NOTIFY later passes to ApplyExperimentSwitch.
            const u32 count = FillExperimentSwitchTable(block);
            for (u32 i = 0; i < count; ++i) {
                const SExperimentSwitch& row = ExperimentSwitchTable[i];
                const SGridItemSpec request = {ExperimentRows[i].category, row.text,         nullptr,
                                            kExperimentRowDescription,  intptr_t(row.initial), GridKindCheck};
                grid->AddItem(&request);
            }
            grid->ExpandCategories(nullptr);
            grid->SetCurSel(0);
        }
        return 1;
    }
    case WM_NOTIFY: {
        if (wParam != IDC_EXPERIMENT_GRID) return 0;
        const auto* notify = reinterpret_cast<const SGridNotify*>(lParam);
        auto* grid = DialogControl<CPropertyGrid>(dialog, IDC_EXPERIMENT_GRID);
        // A notification without an item, such as one with a negative index, changes nothing but
        // still counts as handled.
        if (!notify || !grid || notify->storeIndex < 0) return 1;
        const SGridItemSpec* item = grid->ItemData(int(notify->storeIndex));
        // The new state is read from the grid's item, not from the notification, so the grid must
        // have stored it before it notifies.
        if (item) ApplyExperimentSwitch(u32(notify->storeIndex), item->value);
        return 1;
    }
    case WM_CLOSE:
        dialog->hide();
        return 1;
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYUP: {
        // Only the low byte selects the entry, so 0x141 lands on 0x41; F1 has an entry of its own.
        const u8 entry = wParam == kVirtualKeyF1 ? kKeyTableF1Entry : u8(wParam & 0xFF);
        frontEndState.keyStateTable[entry] = message == WM_KEYDOWN || message == WM_SYSKEYDOWN ? 1 : 0;
        return 0;
    }
    default:
        return 0;
    }
}

void AttachExperimentPanel(QWidget* dialog, SSimulationBlock* block) {
    if (auto* grid = DialogControl<CPropertyGrid>(dialog, IDC_EXPERIMENT_GRID)) {
        grid->SetNotifyTarget([dialog](uintptr_t id, const SGridNotify* notify) {
            ExperimentDlgProc(dialog, WM_NOTIFY, id, reinterpret_cast<intptr_t>(notify));
        });
    }
    // The filter is a child of the panel and is deleted with it.
    dialog->installEventFilter(new CExperimentPanelFilter(dialog));
    ExperimentDlgProc(dialog, WM_INITDIALOG, 0, reinterpret_cast<intptr_t>(block));
}
