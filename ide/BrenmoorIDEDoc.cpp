#include "BrenmoorIDEDoc.h"

#include "BrenmoorIDEApp.h"
#include "MainFrame.h"

#include <QFile>
#include <QFileInfo>

bool CBrenmoorIDEDoc::OnNewDocument() {
    path_.clear();
    if (CMainFrame* frame = app_->MainFrame()) frame->UpdateTitle();
    return true;
}

bool CBrenmoorIDEDoc::OnOpenDocument(const QString& path) {
    // The framework's part: the file must open for reading.
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) return false;
    file.close();
    path_ = QFileInfo(path).absoluteFilePath();
    if (CMainFrame* frame = app_->MainFrame()) {
        frame->UpdateTitle();
        frame->AddToRecentFiles(path_);
    }

    if (!app_->Simulation()) return true;
    app_->ClearProjectTree();
    // The engine opens the file by its bytes: the path as the file system encodes names, so that
    // a name outside ASCII reaches the same file.
    const QByteArray bytes = QFile::encodeName(path);
    auto* request =
        new SProjectLoadRequest{app_, std::string(bytes.constData(), size_t(bytes.size())), lastTicket_.fetch_add(1) + 1};
    if (!app_->StartDetachedCall(&CBrenmoorIDEDoc::LoadProjectProc, request)) delete request;
    return true;
}

bool CBrenmoorIDEDoc::OpenFromCommandLine(const QString& path) {
    if (OnOpenDocument(path)) return true;
    CBrenmoorIDEApp::ShowMessage(SIdeMessage{QStringLiteral("Failed to open document."),
                                             QStringLiteral("Brenmoor Simulation IDE"), SIdeMessage::Warning});
    return false;
}

void CBrenmoorIDEDoc::LoadProjectProc(void* arg) {
    auto* request = static_cast<SProjectLoadRequest*>(arg);
    if (!request) return;
    CBrenmoorIDEApp* app = request->app;
    CBrenmoorIDEDoc* doc = app->Document();
    std::unique_lock<std::mutex> serial(doc->loadLock_);
    ISimulationController* simulation = app->Simulation();
    if (simulation && request->ticket == doc->lastTicket_.load()) {
        app->SetProjectLoaded(false);
        simulation->Stop(true);
        {
            // The engine frees its project tree here; a tree refresh must not be copying it.
            std::lock_guard<std::mutex> guard(app->ProjectTreeLock());
            simulation->LoadProject(request->path);
        }
        // The panel is a window: the user-interface thread shows it, when the frame exists.
        app->PostToUi([app] {
            if (CMainFrame* frame = app->MainFrame()) frame->ShowActivityPanel();
        });
        simulation->Start(false);
    }
    delete request;
}

QString CBrenmoorIDEDoc::Title() const {
    return path_.isEmpty() ? QStringLiteral("Untitled") : QFileInfo(path_).fileName();
}
