#pragma once
// What the engine learns about the machine once per process, when it is loaded: instruction-set
// level, floating-point mode, pages and large pages, NUMA and processor groups, the processor
// topology, the display adapter; plus the engine's console-only log line and log window hook.
#include "runtime/Topology.h"

#include "varnel/VarnelTypes.h"

class CVarnelEvent;
struct SLogWindow;

/// Process-wide facts, written by the set-up (and the topology scan), read everywhere.
struct SProcessInfo {
    u8 initialised;         ///< set at the end of the set-up; later entries return at once
    u32 cpuLevel;           ///< GetCpuLevel
    u64 pageSize;           ///< the system page size
    u64 largePageMinimum;   ///< huge page size (16,384 when the kernel names none, 0 without NUMA)
    u8 isWine;              ///< never set on Linux
    u8 numaUnavailable;     ///< node-aware allocation must not be used
    u8 groupsAvailable;     ///< placement by processor group (group = processor / 64) may be used
    u8 largePagesEnabled;   ///< this process may lock memory, so large pages may be requested
    u8 intelGraphics;       ///< the primary display adapter is an Intel one
    SCpuSummary cpuSummary; ///< filled by QueryCpuTopology
    CVarnelEvent* startEvent; ///< automatic reset, unnamed: the 3-D view is ready
};
extern SProcessInfo processInfo;

/// Default multisampling sample count of the window: 4, or 0 on a machine whose primary display
/// adapter is an Intel one (the front end's switch may override it).
inline u32 WindowSampleCount() { return processInfo.intelGraphics ? 0 : 4; }

/// The set-up for the standalone entry; runs once per process (loading the engine already runs it).
void InitializeEngineProcess();

/// How many times the set-up has run in this process (1 once the engine is loaded).
u32 ProcessSetupRuns();

/// Sends log lines to a host's log window; null returns them to the console.
void SetLogWindow(const SLogWindow* window);

/// A log line for the console only: "[yyyymmddhhmmsst] " unless flag bit 1, "\r\n" unless flag bit 0,
/// and with flag bit 31 the text of `errorCode`. Level 255 ends the process.
void LogToConsole(u8 level, u32 flags, u32 errorCode, const char* format, ...) __attribute__((format(printf, 4, 5)));

/// True when a display adapter that the firmware booted with is an Intel one (under `sysRoot`).
bool PrimaryAdapterIsIntel(const char* sysRoot);
