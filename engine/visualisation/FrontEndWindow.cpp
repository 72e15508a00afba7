// The standalone front end's 3-D window: what the front end's switches set reaches the window
// here, and the window's end reaches the front end.
#include "SimulationBlock.h"
#include "NeuroDraw/SimulationView.h"
#include "compute/EngineWords.h"
#include "control/FrontEndHost.h"
#include "control/PmuView.h"
#include "control/VisController.h"
#include "control/simulationControl.h"
#include "runtime/ProcessSetup.h"
#include "visualisation/FrameCapture.h"
#include "visualisation/ViewState.h"
#include "visualisation/VisualisationWindow.h"

#include "varnel/VarnelEvent.h"
#include "varnel/VarnelLog.h"

#include <cstring>
#include <iterator>
#include <string>

namespace {

// The front end's wide title as UTF-8.
std::string Utf8Title() {
    // Each wchar_t is taken as one code point, and its size picks one to four bytes: the lead byte
    // carries the top bits, each further byte six more. U+00E9 becomes C3 A9, and U+20AC becomes
    // E2 82 AC. Values from 0x110000 up lie outside Unicode and are left out.
    std::string out;
    const wchar_t* title = frontEndState.windowTitle;
    for (const wchar_t* p = title; *p && p < title + std::size(frontEndState.windowTitle); ++p) {
        const u32 c = u32(*p);
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x110000) {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The toolbox's colour-table action and the dialogs' shader settings reach the open window.
void RebuildOpenWindowColourTables(SSimulationBlock*) {
    if (CLiveWindow window; window) window->view.BuildColourTables();
}

void OpenWindowUniformsChanged() {
    // Only raises a flag; the release store makes settings written before it visible to a thread
    // that reads the flag with acquire order.
    if (CLiveWindow window; window) window->view.renderer.uniformsDirty.store(1, std::memory_order_release);
}

}  // namespace

SWindowSettings FrontEndWindowSettings(SSimulationBlock* block) {
    const SViewFlags& v = viewFlags;
    SWindowSettings s;
    // A forced size needs both numbers: 1280 x 0 gives 0 x 0, as if none had been set.
    s.forcedWidth = v.width > 0 && v.height > 0 ? u32(v.width) : 0;
    s.forcedHeight = v.width > 0 && v.height > 0 ? u32(v.height) : 0;
    s.fullHd = v.FullHdWindow;
    s.uhd4k = v.Uhd4kWindow;
    s.fullscreen = v.FullscreenWindow;
    s.hmdRequested = v.HeadMountedDisplay;
    s.hmdKeepWindow = v.HeadMountedDisplay && v.NoWindowResize ? 1 : 0;
    s.msaaSamples = v.MsaaSamples > 32 ? 32 : v.MsaaSamples;
    // The bound of 16.01 lets a scale of 16 pass; a value outside the range, such as 0.5, or NaN
    // becomes 2.
    s.renderScale = v.HmdSupersampling >= 1.0f && v.HmdSupersampling < 16.01f ? v.HmdSupersampling : 2.0f;
    s.bannerLine = frontEndState.bannerTitle;
    s.title = Utf8Title();
    // Under a host program the window goes inside the host's window and announces itself there.
    const u64 host = hostedMode.load() ? hostedWindows.hostWindow.load() : 0;
    s.hostWindow = host;
    // Hosted mode without a host window handle counts as standalone here, which also decides
    // whether RunFrontEndWindow asks the front end to quit.
    s.hosted = host ? 1 : 0;

    SCaptureSettings& c = s.capture;
    const SViewCapture recorder = CSimulationView(block).Capture();
    // The folder may fill its whole array without a terminator, so folderRoom bounds the search
    // for its end.
    c.capPath.assign(recorder.folder, strnlen(recorder.folder, recorder.folderRoom));
    if (v.CaptureFileName && *v.CaptureFileName) c.captureFile = v.CaptureFileName;
    c.capNthFrame = recorder.everyNthFrame ? recorder.everyNthFrame : 1;
    c.capBitrate = recorder.bitrate;
    c.capBitMode = recorder.rateMode;
    c.capMinQ = recorder.minQuantizer;
    c.capQLevel = recorder.qualityLevel;
    c.capMaxQ = recorder.maxQuantizer;
    c.jpegQuality = recorder.jpegQuality;
    c.captureAsWebm = v.CaptureAsWebm;
    return s;
}

void RunFrontEndWindow(SSimulationBlock* block) {
    std::string why;
    if (!VisualisationDisplayAvailable(&why)) {
        LogMessage(LogNormal, 0, "No display for the visualization window (%s): running without one, as with -noopengl.",
                   why.c_str());
        HeadlessFrontEnd::RunWithoutWindow(block);
        return;
    }
    const SWindowSettings settings = FrontEndWindowSettings(block);
    // Set before the window exists, so that recording is already on for its first frame. The flag
    // is not cleared here when CaptureActive is off.
    if (viewFlags.CaptureActive) recordingFlag.store(1);
    // Declared before the window, which is given the services when it is made, so that they are
    // destroyed after it.
    CEngineWindowServices services;
    CVisualisationWindow window(settings, services);
    window.Run(block);
    // A host program outlives the engine's window; the standalone front end ends with it.
    if (!settings.hosted) frontEndState.quitRequested.store(1);
}

// The two functions in the unnamed namespace can be reached from elsewhere only through these
// pointers, so this has to run before the front end calls through them.
void InstallVisualisationHooks() {
    frontEndHost.runVisualisationWindow = RunFrontEndWindow;
    frontEndHost.buildColourTables = RebuildOpenWindowColourTables;
    frontEndHost.shaderUniformsChanged = OpenWindowUniformsChanged;
}
