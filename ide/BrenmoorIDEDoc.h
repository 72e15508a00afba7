#pragma once
// The document: holds no data of its own. Opening a project hands its path to the engine on a
// worker thread, which stops any running simulation, loads the project and starts it; the user
// interface never waits for the engine.
#include "varnel/VarnelTypes.h"

#include <QString>

#include <atomic>
#include <mutex>

#include <string>

class CBrenmoorIDEApp;

/// A project load handed to the worker thread, which owns it.
struct SProjectLoadRequest {
    CBrenmoorIDEApp* app;
    std::string path;  ///< the path's bytes as the file system names the file
    u64 ticket;        ///< the number of the opening; a later opening supersedes it
};

class CBrenmoorIDEDoc {
public:
    explicit CBrenmoorIDEDoc(CBrenmoorIDEApp* app) : app_(app) {}

    /// File New: an empty document; no engine state changes.
    bool OnNewDocument();
    /// Opens a project: false (and nothing reaches the engine) when the file cannot be opened;
    /// otherwise empties the project tree, starts the load worker and returns at once.
    bool OnOpenDocument(const QString& path);
    /// The same for the command line and the recent-file list: a failure is reported in a box.
    bool OpenFromCommandLine(const QString& path);

    /// Body of the load worker: stops the simulation, hands the path to the engine and starts it.
    static void LoadProjectProc(void* request);

    /// The document's title ("Untitled" until a project is opened: its file name).
    QString Title() const;
    const QString& PathName() const { return path_; }

private:
    CBrenmoorIDEApp* app_;
    QString path_;
    /// Load workers run one at a time, and one whose opening was followed by another before it
    /// ran does nothing: the project opened last is the one the engine ends up with.
    std::mutex loadLock_;
    std::atomic<u64> lastTicket_{0};
};
