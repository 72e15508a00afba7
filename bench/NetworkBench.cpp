// Steps a synthetic network with the CPU compute node and prints how fast it runs: steps per
// second, the real-time factor, the mean firing rate, neuron updates and synaptic events per
// second, the claimed bytes per synapse and where a step's time goes (per phase, per thread),
// then all of it again on one "RESULT {...}" line for scripts. Also the headless main job until
// networks are grown from a project. `network_bench --help` lists the options.
#include "BenchLevel.h"
#include "SyntheticNetwork.h"

#include "runtime/ProcessSetup.h"

#include "varnel/VarnelLog.h"

#include <BrenmoorVersion.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The command line becomes one set of options, and each requested thread count then gets its own
// network, built, stepped and reported before the next is built. Parsing ends the process itself
// on a bad option, so main only sees options that passed the final check. A run that fails still
// prints its figures, and is remembered for the exit status. The figures are also kept per thread
// count, and with more than one run a closing table compares them.
constexpr u64 kDefaultSteps = 2000;
// Bounds both --steps and --progress. At 1 ms a step, 2^40 steps are about 35 simulated years.
constexpr u64 kMaxSteps = 1ull << 40;

struct SBenchOptions {
    SSyntheticNetworkOptions network;
    u64 steps = kDefaultSteps;
    // A 0 never comes from the command line; main adds it when the list is empty, to ask for the
    // default count.
    std::vector<u32> threadCounts;  ///< one run per entry; empty: all processors
    u64 progressEvery = 500;
};

void Usage(FILE* out) {
    fputs("usage: network_bench [options]\n"
          "Builds a synthetic network of regular-spiking and fast-spiking \"izhikevich\" cells with random\n"
          "connections, steps it with the CPU compute node and prints its speed and activity.\n"
          "  --neurons N          neurons (default 32768)\n"
          "  --synapses N         synapses per neuron (default 500)\n"
          "  --delay-min D        shortest axonal delay in ms (default 1)\n"
          "  --delay-max D        longest axonal delay in ms (default 20)\n"
          "  --background I       background current in pA (default 82)\n"
          "  --inhibitory F       share of inhibitory fast-spiking cells, 0 to 1 (default 0.2)\n"
          "  --compartments N     compartments per neuron (default 1)\n"
          "  --threads N[,N...]   compute threads; a list runs once per count (default: all processors)\n"
          "  --steps N            steps of 1 ms (default 2000)\n"
          "  --stdp on|off        spike-timing-dependent plasticity (default off; --stdp alone is on)\n"
          "  --barrier KIND       how the compute threads wait for each other: adaptive (a short spin\n"
          "                       learnt from recent waits, then parked; the engine's), blocking (asleep\n"
          "                       at once) or spinning (the fixed spin stages, then sleep) (default adaptive)\n"
          "  --follow-free on|off the stepping threads follow the processors that other programs leave\n"
          "                       free (default on); off: every thread steps\n"
          "  --active N           exactly N of the threads step, the others rest (default: as the free\n"
          "                       processors say)\n"
          "  --progress N         a progress line every N steps, 0 for none (default 500)\n"
          "  --help               this text\n",
          out);
}

// Callers rely on this not returning: they go on to use the text or value they have just tested,
// with no return of their own. The exit status 2 tells a bad command line from a failed run, which
// gives 1.
[[noreturn]] void BadOption(const std::string& text) {
    fprintf(stderr, "network_bench: %s\n", text.c_str());
    Usage(stderr);
    exit(2);
}

u64 ParseUnsigned(const std::string& name, const char* text, u64 max) {
    // strtoull sets errno on overflow but never clears it, so an old error would otherwise be
    // taken for a bad number.
    errno = 0;
    char* end = nullptr;
    // Signs are refused here because strtoull accepts them and would turn "-1" into 2^64 - 1.
    if (!text || !*text || *text == '-' || *text == '+') BadOption(name + " needs a whole number, not '" + (text ? text : "") + "'");
    const unsigned long long v = strtoull(text, &end, 10);
    // A nonzero *end means text was left over, as in "12k". Overflow arrives here too, through
    // errno, and gets the same message.
    if (errno || *end) BadOption(name + " needs a whole number, not '" + text + "'");
    if (v > max) BadOption(name + " must be at most " + std::to_string(max));
    return v;
}

f32 ParseReal(const std::string& name, const char* text) {
    errno = 0;
    char* end = nullptr;
    if (!text || !*text) BadOption(name + " needs a number");
    const double v = strtod(text, &end);
    // strtod also reads "inf" and "nan" without an error, hence the test for a finite value.
    if (errno || *end || !std::isfinite(v)) BadOption(name + " needs a number, not '" + text + "'");
    return f32(v);
}

// Options are applied from left to right, so the last use of one wins. Combinations are checked
// only after the loop, which keeps the order of the options from mattering.
SBenchOptions ParseOptions(int argc, char** argv) {
    SBenchOptions o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::string name = arg, value;
        bool inlineValue = false;
        // "--steps=500" splits into "--steps" and "500" at the first equals sign; an argument
        // without the leading dashes stays whole. The original text is kept in arg for the
        // unknown-option message.
        if (const size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inlineValue = true;
        }
        // Call this at most once per option, since without an inline value it moves i past the
        // argument it returns. It takes that argument whatever it looks like: in "--steps --stdp"
        // the second word becomes the value, and ParseUnsigned refuses it. An inline value's
        // pointer lasts only for this pass of the loop.
        auto next = [&]() -> const char* {
            if (inlineValue) return value.c_str();
            if (i + 1 >= argc) BadOption(name + " needs a value");
            return argv[++i];
        };
        // Takes effect as soon as it is reached: a bad option before it still ends in an error,
        // while arguments after it are not looked at.
        if (name == "--help" || name == "-h") {
            Usage(stdout);
            exit(0);
        } else if (name == "--version") {
            // Each level's program by its own name.
            const char* program = strrchr(argv[0], '/');
            printf("%s (Brenmoor) %s\n", program ? program + 1 : argv[0], BRENMOOR_VERSION);
            exit(0);
        } else if (name == "--neurons") {
            o.network.neurons = u32(ParseUnsigned(name, next(), kSyntheticMaxNeurons));
        } else if (name == "--synapses") {
            // The limit is the largest u32, so the cast loses nothing: 4294967296 is refused here
            // instead of wrapping to 0.
            o.network.synapsesPerNeuron = u32(ParseUnsigned(name, next(), 0xFFFFFFFFull));
        } else if (name == "--delay-min") {
            o.network.delayMin = u32(ParseUnsigned(name, next(), 0xFFFFFFFFull));
        } else if (name == "--delay-max") {
            o.network.delayMax = u32(ParseUnsigned(name, next(), 0xFFFFFFFFull));
        } else if (name == "--background") {
            o.network.background = ParseReal(name, next());
        } else if (name == "--inhibitory") {
            o.network.inhibitoryShare = ParseReal(name, next());
        } else if (name == "--compartments") {
            o.network.compartments = u32(ParseUnsigned(name, next(), 0xFFFFFFFFull));
        } else if (name == "--threads") {
            // A repeated --threads replaces the earlier list rather than adding to it.
            o.threadCounts.clear();
            std::string list = next();
            size_t at = 0;
            for (;;) {
                // For "1,4,8" the items start at 0, 2 and 4, and the search from 4 finds no comma,
                // which ends the loop. A doubled or trailing comma yields an empty item, which
                // ParseUnsigned refuses.
                const size_t comma = list.find(',', at);
                const std::string item = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
                const u64 t = ParseUnsigned(name, item.c_str(), kMaxComputeThreads);
                // Zero is refused because main uses it to mean that no count was given.
                if (t == 0) BadOption("--threads must be from 1 to " + std::to_string(kMaxComputeThreads));
                o.threadCounts.push_back(u32(t));
                if (comma == std::string::npos) break;
                at = comma + 1;
            }
        } else if (name == "--steps") {
            o.steps = ParseUnsigned(name, next(), kMaxSteps);
            if (o.steps == 0) BadOption("--steps must be at least 1");
        } else if (name == "--stdp") {
            // "--stdp" alone turns it on; "--stdp on|off" (or =on/=off) says which.
            const char* v = nullptr;
            // The next argument is looked at first and consumed only if it is "on" or "off". In
            // "--stdp --steps 100" plasticity goes on and "--steps" is left for the next pass. An
            // inline value is always taken, so "--stdp=maybe" is an error.
            if (inlineValue) v = value.c_str();
            else if (i + 1 < argc && (strcmp(argv[i + 1], "on") == 0 || strcmp(argv[i + 1], "off") == 0)) v = argv[++i];
            if (!v || strcmp(v, "on") == 0) o.network.stdp = true;
            else if (strcmp(v, "off") == 0) o.network.stdp = false;
            else BadOption("--stdp takes on or off, not '" + std::string(v) + "'");
        } else if (name == "--barrier") {
            const std::string v = next();
            if (v == "adaptive") o.network.barrierWait = BarrierWait::Adaptive;
            else if (v == "blocking") o.network.barrierWait = BarrierWait::Blocking;
            else if (v == "spinning") o.network.barrierWait = BarrierWait::Spinning;
            else BadOption("--barrier takes adaptive, blocking or spinning, not '" + v + "'");
        } else if (name == "--follow-free") {
            const std::string v = next();
            if (v == "on") o.network.followFree = true;
            else if (v == "off") o.network.followFree = false;
            else BadOption("--follow-free takes on or off, not '" + v + "'");
        } else if (name == "--active") {
            o.network.fixedActive = u32(ParseUnsigned(name, next(), kMaxComputeThreads));
        } else if (name == "--progress") {
            o.progressEvery = ParseUnsigned(name, next(), kMaxSteps);
        } else {
            BadOption("unknown option '" + arg + "'");
        }
    }
    std::string error;
    // Runs on the finished set, defaults included, because limits such as the two delays can each
    // be changed by a separate option.
    if (!ValidateSyntheticOptions(o.network, &error)) BadOption(error);
    return o;
}

std::string Grouped(u64 v) {
    std::string digits = std::to_string(v), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever the digits still to come are a multiple of three. For 1234567
        // that is at i = 1 (six left) and i = 4 (three left), giving 1,234,567. Testing i first
        // keeps "123456" from starting with a comma.
        if (i && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    // Parsed before the engine is set up, so --help, --version and a bad option end the program
    // without it.
    SBenchOptions o = ParseOptions(argc, argv);
    RunTheLaunchersBuild(argv);
    InitializeEngineProcess();
    printf("engine build: %s\n", LinkedEngineBuild().c_str());
    // The single 0 makes the loop below run once, with the thread count left to the network.
    if (o.threadCounts.empty()) o.threadCounts.push_back(0);

    std::vector<std::pair<u32, SSyntheticRunFigures>> table;
    bool ok = true;
    for (u32 threads : o.threadCounts) {
        SSyntheticNetworkOptions netOptions = o.network;
        netOptions.threads = threads;
        // Built anew for every count and destroyed at the end of the pass, so two networks are
        // never held at once and weights changed by one run don't reach the next.
        CSyntheticNetwork net(netOptions);
        // The report reads the network's own options rather than the requested ones, where the
        // thread count may still be 0.
        const SSyntheticNetworkOptions& n = net.options;
        printf("Synthetic network: %s neurons (%s regular-spiking, %s fast-spiking), %u compartment%s each, "
               "%s synapses (%u per neuron), delays %u-%u ms, background %.1f pA, STDP %s, %s barrier\n",
               Grouped(n.neurons).c_str(), Grouped(n.neurons - net.inhibitoryCount).c_str(),
               Grouped(net.inhibitoryCount).c_str(), n.compartments, n.compartments == 1 ? "" : "s",
               Grouped(net.synapseCount).c_str(), n.synapsesPerNeuron, n.delayMin, n.delayMax, n.background,
               n.stdp ? "on" : "off",
               n.barrierWait == BarrierWait::Adaptive   ? "adaptive"
               : n.barrierWait == BarrierWait::Blocking ? "blocking"
                                                        : "spinning");
        printf("Built in %.2f s, %s MiB claimed. Stepping %s steps of %.1f ms on %u thread%s.\n", net.buildSeconds,
               Grouped(net.ClaimedBytes() >> 20).c_str(), Grouped(o.steps).c_str(), net.block->stepLength, n.threads,
               n.threads == 1 ? "" : "s");
        // Output sent to a pipe or file is buffered in blocks; without the flush these lines could
        // stay unseen during the run.
        fflush(stdout);
        const u32 neurons = n.neurons;
        // Both rates are averages since the start, not since the last line, and a step counts as 1
        // ms. With 32768 neurons, 81920 spikes by step 500 are 2.5 per neuron in 0.5 s, shown as 5
        // Hz.
        auto progress = [neurons](u64 step, f64 seconds, u64 spikes) {
            const f64 simulated = f64(step) * 1e-3;
            printf("  step %8llu  %7.2f s  %8.0f steps/s  %6.2f Hz\n", (unsigned long long)step, seconds,
                   seconds > 0 ? f64(step) / seconds : 0.0, simulated > 0 ? f64(spikes) / neurons / simulated : 0.0);
            fflush(stdout);
        };
        // Must be read before the run, which changes the weights. With plasticity off the struct
        // stays empty, and the report below doesn't use it.
        const SSyntheticWeights weightsBefore = n.stdp ? ExcitatoryWeights(net) : SSyntheticWeights{};
        SSyntheticRunFigures f;
        // A failure doesn't stop the loop; the remaining thread counts still run, and the exit
        // status reports it at the end.
        if (!RunSyntheticNetwork(net, o.steps, &f, progress, o.progressEvery)) ok = false;
        printf("Statistics after %s steps (%.2f s simulated) on %u thread%s:\n", Grouped(f.steps).c_str(),
               f64(f.steps) * 1e-3, n.threads, n.threads == 1 ? "" : "s");
        printf("  steps per second         %12.1f\n", f.stepsPerSecond);
        printf("  real-time factor         %12.2f\n", f.realTimeFactor);
        printf("  processor time per step  %12.1f us (all threads, waits included)\n", f.processorUsPerStep);
        printf("  mean firing rate         %12.2f Hz\n", f.meanRateHz);
        printf("  neuron updates per s     %12.4g\n", f.neuronUpdatesPerSecond);
        printf("  synaptic events per s    %12.4g\n", f.synapticEventsPerSecond);
        printf("  claimed bytes per synapse%12.1f\n", f.bytesPerSynapse);
        printf("  somatic spikes           %12s\n", Grouped(f.spikes).c_str());
        if (n.stdp) {
            const SSyntheticWeights w = ExcitatoryWeights(net);
            printf("  excitatory weight mean   %12.4f (from %.4f; limit %.2f; %.1f %% near 0, %.1f %% near the limit)\n",
                   w.mean, weightsBefore.mean, net.WeightLimit(), 100.0 * w.lowShare, 100.0 * w.highShare);
            printf("    onto excitatory cells  %12.4f (from %.4f)\n", w.meanOnto[0], weightsBefore.meanOnto[0]);
            printf("    onto inhibitory cells  %12.4f (from %.4f)\n", w.meanOnto[1], weightsBefore.meanOnto[1]);
        }
        // A negative share stands for no measurement: the line is left out here and the table
        // shows a dash, but the RESULT line prints the negative number as it is.
        if (f.stealShare >= 0)
            printf("  processor time stolen    %12.1f %% (by the host, while the threads wanted to run)\n",
                   100.0 * f.stealShare);
        printf("  stepping threads         %12.1f mean, %u fewest (%.0f %% of the windows found processors taken)\n",
               f.meanActive, f.fewestActive, 100.0 * f.crowdedShare);
        if (f.waits)
            printf("  barrier waits            %12.1f us mean, %.0f %% parked, %.1f %% found processors taken\n",
                   f.meanWaitUs, 100.0 * f.parkedShare, 100.0 * f.takenShare);
        printf("  per step, mean / slowest thread (us):\n");
        // The RESULT line merges some of these phases: updates_us is PhaseUpdate plus PhasePush,
        // and waits_us is the sum of the two wait phases.
        for (u32 p = 0; p < PhaseCount; ++p)
            printf("    %-32s %9.1f / %9.1f\n", kComputePhaseNames[p], f.phaseMeanUs[p], f.phaseSlowestUs[p]);
        // The same figures on one line, for scripts (bench/side_by_side.py).
        printf("RESULT {\"threads\": %u, \"stdp\": %s, \"steps\": %llu, \"steps_per_s\": %.2f, \"rate_Hz\": %.3f, "
               "\"spikes\": %llu, \"processor_us_per_step\": %.1f, \"stolen\": %.4f, \"updates_us\": %.1f, "
               "\"sort_us\": %.1f, \"delivery_us\": %.1f, \"waits_us\": %.1f, \"mean_active\": %.2f, "
               "\"fewest_active\": %u, \"parked\": %.3f}\n",
               n.threads, n.stdp ? "true" : "false", (unsigned long long)f.steps, f.stepsPerSecond, f.meanRateHz,
               (unsigned long long)f.spikes, f.processorUsPerStep, f.stealShare, f.phaseMeanUs[PhaseUpdate] + f.phaseMeanUs[PhasePush],
               f.phaseMeanUs[PhaseSort], f.phaseMeanUs[PhaseDelivery],
               f.phaseMeanUs[PhaseFirstWait] + f.phaseMeanUs[PhaseSecondWait],
               f.meanActive, f.fewestActive, f.parkedShare);
        fflush(stdout);
        // Stores the count the network reports, since the scaling below divides by it and a
        // requested 0 would not do.
        table.emplace_back(n.threads, f);
    }
    if (table.size() > 1) {
        // The speed per thread of the first run is the yardstick, so the order of the --threads
        // list matters. If 1 thread makes 500 steps/s and 4 make 1600, the second row shows 1600 /
        // (500 * 4) = 80 %. The first row is 100 % by definition.
        const f64 base = table.front().second.stepsPerSecond / table.front().first;
        printf("\nthreads  steps/s  real-time  rate(Hz)  updates/s  events/s  bytes/syn  scaling  stolen\n");
        for (const auto& [threads, f] : table) {
            printf("%7u %8.1f %10.2f %9.2f %10.3g %9.3g %10.1f %7.0f%%", threads, f.stepsPerSecond, f.realTimeFactor,
                   f.meanRateHz, f.neuronUpdatesPerSecond, f.synapticEventsPerSecond, f.bytesPerSynapse,
                   base > 0 ? 100.0 * f.stepsPerSecond / (base * threads) : 0.0);
            if (f.stealShare >= 0)
                printf(" %6.1f%%\n", 100.0 * f.stealShare);
            else
                printf("       -\n");
        }
    }
    return ok ? 0 : 1;
}
