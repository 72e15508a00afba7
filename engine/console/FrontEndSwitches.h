#pragma once
// The switches of the standalone front end: their values (one process-wide record) and the table
// that the command-line parser fills them from. Values are stored as given; each is limited where
// the front end applies it.
#include "console/CommandLine.h"

/// Rows of CommandLineSwitchTable (without the end row).
inline constexpr int kFrontEndSwitchCount = 76;

/// The value of every switch, and for some the flag that says it was given.
struct SFrontEndSwitches {
    const char* project;  ///< project file (required)
    i32 projectGiven;
    i32 tracts;           ///< DSI tracts to track; applied when not 150,000
    i32 dsimaplevel;      ///< DSI to surface mapping accuracy level, at most 2
    i32 dsimaplevelGiven;
    f32 bmod;             ///< accepted, no effect
    f32 smod;             ///< accepted, no effect
    i32 maxsyns;          ///< accepted, no effect
    f32 lscale;           ///< accepted, no effect
    const char* homedir;  ///< the engine's home directory
    i32 homedirGiven;
    bool ministhalamus;   ///< spontaneous release into thalamic neurons
    bool miniscortex;     ///< spontaneous release into cortical neurons
    bool syncretina;      ///< the retina runs in lock-step with the simulation
    i32 syncretinaGiven;
    i32 cortexdemo;       ///< demonstration preset
    bool paused;          ///< the simulation stays paused after its start
    bool oculus;          ///< head-mounted display
    i32 oculusGiven;
    f32 osfac;            ///< head-mounted display supersampling, 1.0 to below 16.01
    i32 osfacGiven;
    bool fullscreen;      ///< full-screen window
    i32 fullscreenGiven;
    bool norender;        ///< no 3-D view
    bool noopengl;        ///< headless run
    i32 noopenglGiven;
    bool noretinagl;      ///< retina viewer without its activity view
    bool noretinatwbar;   ///< retina viewer without its tweak bar
    bool idleprio;        ///< compute threads at idle priority
    bool hpgui;           ///< rendering threads at the highest priority
    bool highprec;        ///< 0.5 ms integration step
    const char* cappath;  ///< folder of captured files
    i32 cappathGiven;
    bool vv;              ///< verbose log (threshold 0)
    bool bench;           ///< benchmark mode
    bool benchwrite;      ///< the benchmark writes its report
    bool benchcsv;        ///< the report as a CSV line
    i32 benchpreset;      ///< benchmark preset 1 to 4
    const char* benchpath;  ///< benchmark report file
    i32 benchpathGiven;
    bool benchexit;       ///< the process ends once the report is written
    bool pmu;             ///< hardware performance counters
    bool fixrand;         ///< fixed random sequences
    i32 msaa;             ///< multisampling samples, 0 to 32
    i32 msaaGiven;
    bool wireframe;       ///< render every axon and dendrite
    i32 trdrawlimit;      ///< tracts drawn: 524,288 shifted left by 0 to 5
    i32 trdrawlimitGiven;
    bool disablevbo;      ///< renderers draw without vertex buffer objects
    bool demo;            ///< start at once
    bool fullhd;          ///< 1920x1080 presentation
    bool uhd4k;           ///< 4096x2304 presentation
    bool jpeg;            ///< capture as JPEG frames
    i32 capbitrate;       ///< video bit rate in kbit/s, 32 to 262,144; 0 keeps the default
    i32 capnthframe;      ///< capture every n-th frame
    i32 capnthframeGiven;
    i32 capbitmode;       ///< 1 constant bit rate, 2 constant quality, 3 variable bit rate
    i32 capminq;          ///< smallest quantizer, 0 to 63
    i32 capminqGiven;
    i32 capmaxq;          ///< largest quantizer, 0 to 63 (applied with capminq)
    i32 capmaxqGiven;
    i32 capqlevel;        ///< quality level, 0 to 63
    i32 capqlevelGiven;
    const char* capfile;  ///< video file
    i32 capfileGiven;
    i32 stopbyframe;      ///< step at which the simulation stops and the process ends; 0 never
    bool startcapture;    ///< capture from the start
    i32 width;            ///< window width, 640 to 7680 (with height)
    i32 height;           ///< window height, 480 to 4800 (with width)
    bool lowprio;         ///< the process at idle priority
    bool noresize;        ///< the window keeps its place
    bool dsibench;        ///< the process ends after the tract mapping is timed
    bool earlyexit;       ///< the build ends the process before the sensory stimulator is made
    bool earlyexit2;      ///< the build ends the process after the synapse statistics
    bool nowarmup;        ///< no warm-up noise after the start
    i32 warmupsamples;    ///< warm-up length in frames
    i32 warmupsamplesGiven;
    i32 benchsamples;     ///< benchmark length in frames
    bool noavx;           ///< accepted, no effect
    bool spawned;         ///< the process is the elevated copy of another
    f32 dsix, dsiy, dsiz;     ///< DSI transform scale
    i32 dsixGiven, dsiyGiven, dsizGiven;
    f32 dsixt, dsiyt, dsizt;  ///< DSI transform offset
    i32 dsixtGiven, dsiytGiven, dsiztGiven;
    bool dumpbrain;       ///< the brain model load writes its summary
    bool dumpv1tuning;    ///< V1 tuning dumps
    i32 dumpv1tuningGiven;
    i32 dumpv1interval;   ///< steps between V1 tuning dumps, 1,000 to 1,000,000
    i32 dumpv1intervalGiven;
    i32 setquantum;       ///< system timer period in ms
    i32 setquantumGiven;
    bool ornoresize;      ///< the head-mounted display window keeps its size
    i32 cudevice;         ///< compute device of the plug-in node
    i32 cudeviceGiven;
    bool topology;        ///< list the logical processors
};

/// The switches of this process, as the last parse left them.
extern SFrontEndSwitches frontEndSwitches;

/// Checks what the parser took of the switches' values that no limit can put right: a count, a
/// size or a step that is negative, a preset that does not exist, a home folder that is missing
/// or is not a folder. Logs one line naming the switch, its value and what it takes, and returns
/// false, at the first such value; an empty home folder is only noted. True when all can be used.
bool CheckFrontEndSwitchValues(const SFrontEndSwitches& switches);

/// The front end's switch table over frontEndSwitches: kFrontEndSwitchCount rows and the end row.
extern const SCmdLineSwitch CommandLineSwitchTable[kFrontEndSwitchCount + 1];
