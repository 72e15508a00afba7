/*
 * Binds the command-line switches of the standalone front end to the fields of one process-wide
 * record, and refuses values the run could not use. The table holds addresses inside that record,
 * so a parse with CmdLineParse writes straight into it: first the default texts, then the values
 * given, with the given flags telling the two apart. ParseTheCommandLine then passes the filled
 * record to the check, and a refusal ends the front end before a simulation block is made. Only a
 * record that passed reaches ApplyFrontEndSwitches, which clamps values that are merely too large.
 */
#include "console/FrontEndSwitches.h"

#include "runtime/HomeFile.h"
#include "varnel/VarnelLog.h"

#include <string>

// Starts with zeros, false flags and null pointers. Rows without a default text, such as msaa and
// homedir, rely on this: they read as 0 or null until their switch is given. ResetFrontEndState
// assigns an empty record in place, which keeps the addresses in the table valid.
SFrontEndSwitches frontEndSwitches = {};

namespace {

// The record has static storage, so a constexpr reference can bind to it and the addresses taken
// through it in the table are constants. The table is therefore filled in before any run-time
// initialization, and no start-up order between source files matters to it.
constexpr SFrontEndSwitches& s = frontEndSwitches;

constexpr const char* kNone = "";  // hidden switches without a help text

}  // namespace

// Row order is the order of the usage text.
const SCmdLineSwitch CommandLineSwitchTable[kFrontEndSwitchCount + 1] = {
    {"h", nullptr, nullptr, nullptr, nullptr, "show this help", 1},
    {"project", &s.project, "%s", "", &s.projectGiven, "load project", 1},
    {"tracts", &s.tracts, "%d", "150000", nullptr, "number of DSI tracts to track", 1},
    {"dsimaplevel", &s.dsimaplevel, "%d", "2", &s.dsimaplevelGiven,
     "DSI->surface mapping accuracy level (0: fastest, 1: medium, 2: slowest, default: 2)", 1},
    {"bmod", &s.bmod, "%f", "0.0", nullptr, "reserved, has no effect", 1},
    {"smod", &s.smod, "%f", "0.0", nullptr, "reserved, has no effect", 0},
    {"maxsyns", &s.maxsyns, "%d", "0", nullptr, "reserved, has no effect", 1},
    {"lscale", &s.lscale, "%f", "0.0f", nullptr, "reserved, has no effect", 1},
    {"homedir", &s.homedir, "%s", nullptr, &s.homedirGiven, "set home directory", 1},
    {"ministhalamus", &s.ministhalamus, nullptr, nullptr, nullptr, "enable mPSP insertion in the thalamus", 1},
    {"miniscortex", &s.miniscortex, nullptr, nullptr, nullptr, "enable mPSP insertion in the cortex", 1},
    {"syncretina", &s.syncretina, nullptr, nullptr, &s.syncretinaGiven,
     "Synchronize retinal simulation with the brain simulation.  On by default for file-based retinal "
     "simulations.  NOTE:  Will lock the brain simulation speed to camera capture FPS!",
     1},
    {"cortexdemo", &s.cortexdemo, "%d", "0", nullptr,
     "select one of demonstration presets (1=small, 3=large, 2, 222, 33, 4, 5, 6, 999)", 1},
    {"paused", &s.paused, nullptr, nullptr, nullptr, "start paused", 1},
    {"oculus", &s.oculus, nullptr, nullptr, &s.oculusGiven, "render to a head-mounted display", 1},
    {"osfac", &s.osfac, "%f", "0.0", &s.osfacGiven, "head-mounted display supersampling factor (1.0-16.0)", 1},
    {"fullscreen", &s.fullscreen, nullptr, nullptr, &s.fullscreenGiven, "run the visualization full screen", 1},
    {"norender", &s.norender, nullptr, nullptr, nullptr, "disable 3D visualization", 1},
    {"noopengl", &s.noopengl, nullptr, nullptr, &s.noopenglGiven, "run without the OpenGL window (headless)", 1},
    {"noretinagl", &s.noretinagl, nullptr, nullptr, nullptr, "disable Retinal Ganglion Cell activity view (requires OpenGL)",
     1},
    {"noretinatwbar", &s.noretinatwbar, nullptr, nullptr, nullptr,
     "disable GUI controls (debug) in Retinal Ganglion Cell activity view", 0},
    {"idleprio", &s.idleprio, nullptr, nullptr, nullptr, "run worker threads at idle priority", 1},
    {"hpgui", &s.hpgui, nullptr, nullptr, nullptr, "run rendering threads at highest priority", 1},
    {"highprec", &s.highprec, nullptr, nullptr, nullptr, "use 0.5 ms integration step (high precision)", 1},
    {"cappath", &s.cappath, "%s", "", &s.cappathGiven, "set the frame capture folder", 1},
    {"vv", &s.vv, nullptr, nullptr, nullptr, "verbose log output", 1},
    {"bench", &s.bench, nullptr, nullptr, nullptr, "benchmark mode", 1},
    {"benchwrite", &s.benchwrite, nullptr, nullptr, nullptr, "write the benchmark report", 1},
    {"benchcsv", &s.benchcsv, nullptr, nullptr, nullptr, "write the benchmark report as a CSV line", 1},
    {"benchpreset", &s.benchpreset, "%d", "0", nullptr,
     "select one of benchmark presets (1=small, 2=small+maxbw, 3=large, 4=large+maxbw", 1},
    {"benchpath", &s.benchpath, "%s", "", &s.benchpathGiven, "set the benchmark report file", 1},
    {"benchexit", &s.benchexit, nullptr, nullptr, nullptr, "exit once the benchmark report is written", 1},
    {"pmu", &s.pmu, nullptr, nullptr, nullptr, "enable hardware performance counters", 1},
    {"fixrand", &s.fixrand, nullptr, nullptr, nullptr, "generate fixed sequences of random numbers", 1},
    {"msaa", &s.msaa, "%d", nullptr, &s.msaaGiven, "set MSAA anti-aliasing samples (0-32)", 1},
    {"wireframe", &s.wireframe, nullptr, nullptr, nullptr, "render the complete network (all axons and dendrites)", 1},
    {"trdrawlimit", &s.trdrawlimit, "%d", "0", &s.trdrawlimitGiven, "Controls number of tracts to be drawn (0-5)", 0},
    {"disablevbo", &s.disablevbo, nullptr, nullptr, nullptr, "do not use OpenGL VBOs", 1},
    {"demo", &s.demo, nullptr, nullptr, nullptr, "start simulation in demo mode", 1},
    {"fullhd", &s.fullhd, nullptr, nullptr, nullptr, "enforce full hd resolution (1920x1080) for demo mode", 1},
    {"uhd4k", &s.uhd4k, nullptr, nullptr, nullptr, "enforce UHD 4K resolution (4096x2304) for demo mode", 1},
    {"jpeg", &s.jpeg, nullptr, nullptr, nullptr, "capture frames as a JPEG image sequence", 1},
    {"capbitrate", &s.capbitrate, "%d", "0", nullptr, "sets the webm target bitrate in kbit/s (32-262144)", 1},
    {"capnthframe", &s.capnthframe, "%d", "2", &s.capnthframeGiven, "Capture every N-th frame (default: 2)", 1},
    {"capbitmode", &s.capbitmode, "%d", "0", nullptr,
     "sets the webm target bitrate (0=leave default, 1=constant bitrate, 2=constant quality, 3=varable bitrate)", 1},
    {"capminq", &s.capminq, "%d", "0", &s.capminqGiven, "sets the webm minimum quantizer (0-63)", 1},
    {"capmaxq", &s.capmaxq, "%d", "0", &s.capmaxqGiven, "sets the webm maximum quantizer (0-63)", 1},
    {"capqlevel", &s.capqlevel, "%d", "0", &s.capqlevelGiven, "sets the webm quality level (0-63)", 1},
    {"capfile", &s.capfile, "%s", "", &s.capfileGiven, "sets the capture file name", 1},
    {"stopbyframe", &s.stopbyframe, "%d", "0", nullptr, "stop the simulation and exit at the given step (0: never)", 1},
    {"startcapture", &s.startcapture, nullptr, nullptr, nullptr, "start frame capture at once", 1},
    {"width", &s.width, "%d", "0", nullptr, "window width (with -height)", 1},
    {"height", &s.height, "%d", "0", nullptr, "window height (with -width)", 1},
    {"lowprio", &s.lowprio, nullptr, nullptr, nullptr, "run at idle process priority", 1},
    {"noresize", &s.noresize, nullptr, nullptr, nullptr, "do not reposition the window", 1},
    {"dsibench", &s.dsibench, nullptr, nullptr, nullptr, kNone, 0},
    {"earlyexit", &s.earlyexit, nullptr, nullptr, nullptr, kNone, 0},
    {"earlyexit2", &s.earlyexit2, nullptr, nullptr, nullptr, kNone, 0},
    {"nowarmup", &s.nowarmup, nullptr, nullptr, nullptr, "no warmup noise after start", 1},
    {"warmupsamples", &s.warmupsamples, "%d", "100", &s.warmupsamplesGiven,
     "Number of frames to use for warmup (default 100, disabled with -nowarmup switch)", 1},
    {"benchsamples", &s.benchsamples, "%d", "5000", nullptr, "Number of frames to benchmark (default 5000)", 1},
    {"noavx", &s.noavx, nullptr, nullptr, nullptr, kNone, 0},
    {"spawned", &s.spawned, nullptr, nullptr, nullptr, kNone, 0},
    {"dsix", &s.dsix, "%f", "1.0", &s.dsixGiven, kNone, 0},
    {"dsiy", &s.dsiy, "%f", "1.0", &s.dsiyGiven, kNone, 0},
    {"dsiz", &s.dsiz, "%f", "1.0", &s.dsizGiven, kNone, 0},
    {"dsixt", &s.dsixt, "%f", "0.0", &s.dsixtGiven, kNone, 0},
    {"dsiyt", &s.dsiyt, "%f", "0.0", &s.dsiytGiven, kNone, 0},
    {"dsizt", &s.dsizt, "%f", "0.0", &s.dsiztGiven, kNone, 0},
    {"dumpbrain", &s.dumpbrain, nullptr, nullptr, nullptr, kNone, 0},
    {"dumpv1tuning", &s.dumpv1tuning, nullptr, nullptr, &s.dumpv1tuningGiven,
     "Enable dumping of V1 orientation tuning (requires retinal simulation)", 1},
    {"dumpv1interval", &s.dumpv1interval, "%d", "20000", &s.dumpv1intervalGiven,
     "V1 orientation tuning dump interval in time steps (requires retinal simulation)", 1},
    {"setquantum", &s.setquantum, "%d", "0", &s.setquantumGiven, "set the system timer period (ms)", 0},
    {"ornoresize", &s.ornoresize, nullptr, nullptr, nullptr, "debug", 0},
    {"cudevice", &s.cudevice, "%d", "0", &s.cudeviceGiven,
     "For CUDA-accelerated simulations: force the compute plug-in to run on specific CUDA device ID", 1},
    {"topology", &s.topology, nullptr, nullptr, nullptr, kNone, 0},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
};

// The tests run in a fixed order (negative numbers, demonstration preset, benchmark preset, home
// folder) and the first failure ends them, so a command line with several wrong values gets one
// line about one of them. The record is only read here; corrections such as clamping belong to the
// Apply functions.
bool CheckFrontEndSwitchValues(const SFrontEndSwitches& v) {
    // Values that are counts, sizes, steps or indexes: a negative one would be read as a huge
    // unsigned value (-stopbyframe -3 as step 4294967293) or shift by a negative amount.
    const struct {
        // Without the leading dash, which the message adds; it has to match the name in the switch
        // table for the user to recognize it.
        const char* name;
        i32 value;
        // A noun phrase that completes "it takes ..., not a negative number" in the message. An
        // upper limit named here is only told to the user, since the loop tests for negative
        // values alone.
        const char* takes;
    } counts[] = {
        {"tracts", v.tracts, "a number of tracts"},
        {"dsimaplevel", v.dsimaplevel, "a mapping level, 0 to 2"},
        {"msaa", v.msaa, "a number of samples, 0 to 32"},
        {"trdrawlimit", v.trdrawlimit, "a tract drawing level, 0 to 5"},
        {"capbitrate", v.capbitrate, "a bit rate in kbit/s, 0 to keep the default"},
        {"capnthframe", v.capnthframe, "a number of frames"},
        {"capbitmode", v.capbitmode, "a bit rate mode, 0 to 3"},
        {"capminq", v.capminq, "a quantizer, 0 to 63"},
        {"capmaxq", v.capmaxq, "a quantizer, 0 to 63"},
        {"capqlevel", v.capqlevel, "a quality level, 0 to 63"},
        {"stopbyframe", v.stopbyframe, "the step to stop at, 0 to run until stopped"},
        {"width", v.width, "a window width in pixels"},
        {"height", v.height, "a window height in pixels"},
        {"warmupsamples", v.warmupsamples, "a number of frames"},
        {"benchsamples", v.benchsamples, "a number of frames"},
        {"dumpv1interval", v.dumpv1interval, "a number of steps"},
        {"setquantum", v.setquantum, "a timer period in ms"},
        {"cudevice", v.cudevice, "a device number"},
    };
    // The order of the entries decides which switch is named: with width -1 and tracts -5, the
    // line is about tracts.
    for (const auto& c : counts) {
        // Zero has to pass, because it is the default of several of these switches and means "not
        // set" or "never" for some, such as stopbyframe and capbitrate.
        if (c.value >= 0) continue;
        // For msaa at -4 this prints "wrong value for switch -msaa: -4 (it takes a number of
        // samples, 0 to 32, not a negative number)". The caller adds its own line pointing to the
        // help.
        LogMessage(LogNormal, 0, "wrong value for switch -%s: %d (it takes %s, not a negative number)", c.name, c.value,
                   c.takes);
        return false;
    }
    // Has to agree with ApplyPresetSwitches: 1 and 3 are handled there as groups, while the other
    // nonzero numbers each need a row in kPresets, whose lookup result is dereferenced without a
    // null test. A new preset therefore needs an entry here, a row there and a call that applies
    // it.
    static constexpr i32 kDemoPresets[] = {0, 1, 2, 3, 4, 5, 6, 33, 222, 999};
    bool preset = false;
    // The valid numbers have gaps, so the value is compared with each one instead of with a range:
    // 7 and 34 match nothing and are refused. Negative values fail the same way, which is why
    // cortexdemo is not among the counts above.
    for (i32 p : kDemoPresets) preset = preset || v.cortexdemo == p;
    if (!preset) {
        LogMessage(LogNormal, 0,
                   "wrong value for switch -cortexdemo: %d (it takes a preset: 1, 2, 3, 4, 5, 6, 33, 222 or 999; 0 for none)",
                   v.cortexdemo);
        return false;
    }
    // These presets are contiguous, so two comparisons are enough. A value of 5 would match
    // neither preset group later, yet as a nonzero value it would still switch on the counters and
    // switch off the visualization, without a preset to start the run.
    if (v.benchpreset < 0 || v.benchpreset > 4) {
        LogMessage(LogNormal, 0, "wrong value for switch -benchpreset: %d (it takes a preset from 1 to 4; 0 for none)",
                   v.benchpreset);
        return false;
    }
    // The same condition guards the use of the path in ApplyPathAndRenderSwitches, so a folder
    // that will be applied is also checked. Coming last, the test looks at the folder only once
    // the numbers have passed.
    if (v.homedirGiven && v.homedir) {
        std::string why;
        // There is no default case: a state without a case of its own would fall out of the switch
        // and be accepted, so a new state that should stop the run needs a case that returns
        // false.
        switch (CheckHomeFolder(v.homedir, &why)) {
            // Both states refuse the run: the folder is not created here, and the text in why
            // tells the user which of the two it was.
            case HomeFolderState::Missing:
            case HomeFolderState::NotAFolder:
                LogMessage(LogNormal, 0, "wrong value for switch -homedir: %s", why.c_str());
                return false;
            // An empty folder is a warning and not an error, so the break leads on to the final
            // return and the run continues with that folder.
            case HomeFolderState::Empty:
                LogMessage(LogWarning, 0, "-homedir: %s: the brain data and the tract caches are looked for there", why.c_str());
                break;
            case HomeFolderState::Usable: break;
        }
    }
    // Success does not mean that the values are within their upper limits. An msaa of 64 passes
    // and is later clamped to 32, and a width and height of 100 each become 640 and 480. The
    // floating-point switches are not examined here either; osfac, for example, is tested where
    // the head-mounted display is set up.
    return true;
}
