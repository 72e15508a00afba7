// The standalone front end's 3-D window: what the front end's switches set reaches the window
// here, and the window's end reaches the front end.
#include "SimulationBlock.h"
#include "compute/EngineWords.h"
#include "control/PmuView.h"
#include "control/StandaloneFrontEnd.h"
#include "control/VisController.h"
#include "control/simulationControl.h"
#include "runtime/ProcessSetup.h"
#include "visualisation/FrameCapture.h"
#include "visualisation/ViewState.h"
#include "visualisation/VisualisationWindow.h"

#include "varnel/VarnelEvent.h"
#include "varnel/VarnelLog.h"

#include <cstring>
#include <string>

namespace {

void TakeFrontEndSettings(SSimulationBlock* block) {
    const SViewFlags& v = viewFlags;
    ForcedWidth = v.width > 0 && v.height > 0 ? u32(v.width) : 0;
    ForcedHeight = v.width > 0 && v.height > 0 ? u32(v.height) : 0;
    FullHd = v.FullHdWindow;
    Uhd4k = v.Uhd4kWindow;
    FullscreenRequested = v.FullscreenWindow;
    HmdRequested = v.HeadMountedDisplay;
    HmdKeepWindow = v.HeadMountedDisplay && v.NoWindowResize ? 1 : 0;
    MsaaSamples = v.MsaaSamples > 32 ? 32 : v.MsaaSamples;
    RenderScale = v.HmdSupersampling >= 1.0f && v.HmdSupersampling < 16.01f ? v.HmdSupersampling : 2.0f;
    BannerLine = BannerTitle;
    // Under a host program the window goes inside the host's window and announces itself there.
    const u64 host = hostedMode.load() ? hostWindow.load() : 0;
    HostWindow = host;
    HostedWindow = host ? 1 : 0;

    SCaptureSettings& c = CaptureSettings;
    c.capPath.assign(block->captureFolder, strnlen(block->captureFolder, sizeof block->captureFolder));
    if (v.CaptureFileName && *v.CaptureFileName) c.captureFile = v.CaptureFileName;
    c.capNthFrame = block->captureEveryNthFrame ? block->captureEveryNthFrame : 1;
    c.capBitrate = block->captureBitrate;
    c.capBitMode = block->captureRateMode;
    c.capMinQ = block->captureMinQuantizer;
    c.capQLevel = block->captureQualityLevel;
    c.capMaxQ = block->captureMaxQuantizer;
    c.jpegQuality = block->jpegQuality;
    c.captureAsWebm = v.CaptureAsWebm;
    if (v.CaptureActive) recordingFlag.store(1);
}

}  // namespace

void RunFrontEndWindow(SSimulationBlock* block) {
    std::string why;
    if (!VisualisationDisplayAvailable(&why)) {
        LogMessage(LogNormal, 0, "No display for the visualization window (%s): running without one, as with -noopengl.",
                   why.c_str());
        HeadlessFrontEnd::RunWithoutWindow(block);
        return;
    }
    TakeFrontEndSettings(block);
    RunVisualisationWindow(block);
    // A host program outlives the engine's window; the standalone front end ends with it.
    if (!HostedWindow) QuitRequested.store(1);
}

void InstallVisualisationHooks() {
    frontEndHost.runVisualisationWindow = RunFrontEndWindow;
    frontEndHost.buildColourTables = BuildColourTables;
}
