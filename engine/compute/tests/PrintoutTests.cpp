// The statistics printouts against golden texts of a fixed network state.
#include "LogCapture.h"
#include "TestNetwork.h"
#include "compute/StatisticsPrintouts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace {

/// What a printout wrote into a memory stream.
std::string Printed(const std::function<void(FILE*)>& print) {
    // open_memstream allocates this buffer and lets it grow, and it updates the pointer and the
    // size only on a flush or a close.
    char* buffer = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buffer, &size);
    print(f);
    // The close has to come before the two variables are read, since it writes out what is still
    // pending and sets both. The buffer then belongs to the caller, who frees it.
    fclose(f);
    std::string text(buffer, size);
    free(buffer);
    return text;
}

// A network of six neurons whose few numbers can be checked by hand against the golden texts.
// SetUp builds it anew for each test, so a test is free to change the block, the rates or the
// visual data. A change to the network in SetUp moves the expected texts of most tests below.
class PrintoutTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        // Types: a pyramidal cell, a basket cell, a thalamic relay cell.
        pyr = net.AddType("Pyramidal", "L23 Pyramidal", CategoryCorticalPyramidal);
        bas = net.AddType("Basket", "L4 Basket", CategoryCorticalBasket);
        tc = net.AddType("TCRelay", "TC Relay", CategoryThalamicRelay);
        net.SetExcitatory(pyr, pyr);
        net.SetExcitatory(tc, pyr);
        // The midline is at x = 8.
        n0 = net.AddNeuron(pyr, 2, 3, 0, 0);
        // After the type come the number of compartments and the position. An x of 12 lies past
        // the midline and prints as "right", while the 3 of n0 prints as "left".
        n1 = net.AddNeuron(pyr, 1, 12, 0, 0);
        n2 = net.AddNeuron(bas, 1, 5, 0, 0);
        n3 = net.AddNeuron(tc, 1, 10, 0, 0);  // LGN ON relay
        n4 = net.AddNeuron(tc, 1, 2, 0, 0);   // LGN OFF relay
        n5 = net.AddNeuron(pyr, 1, 9, 0, 0);  // V1 sensory neuron
        // The last two values are the UV the reports show, (0.100,0.200) for this cell.
        net.visual[n3] = STestVisual{false, true, true, 1, 2, 0.1f, 0.2f};
        net.visual[n4] = STestVisual{false, true, true, 3, 4, 0.3f, 0.4f};
        net.visual[n5] = STestVisual{true, false, false, 0, 0, 0.25f, 0.75f};
        // The arguments are the receiving neuron and its compartment, the source and its kind,
        // excitatory or not, the strength in mV and the delay in ms. The order of these calls is
        // the order of the lines in the compartment report of n5.
        net.AddSynapse(n5, 0, n3, SourceNetworkNeuron, true, 2.5f, 3);
        net.AddSynapse(n5, 0, n4, SourceNetworkNeuron, true, 1.25f, 4);
        net.AddSynapse(n5, 0, n0, SourceNetworkNeuron, true, 0.5f, 7);
        net.AddSynapse(n5, 0, 0, SourceExternalExcitatory, true, 3.0f, 0);
        // It still counts as a receptor, which makes the totals 6 and 5 excitatory, but its 9 mV
        // are in no sum and it uses up no line number.
        net.AddSynapse(n5, 0, 0, 0x10, true, 9.0f, 0);  // another external kind: not listed
        net.AddSynapse(n5, 0, n2, SourceNetworkNeuron, false, 1.75f, 1);
        net.AddSynapse(n0, 1, n1, SourceNetworkNeuron, true, 0.8f, 2);
        net.Finalize();
        SSimulationBlock* b = net.block.get();
        // 2000 steps of 1 ms are 2 seconds, so a cell's rate in Hz is half its spike count.
        b->stepCounter = 2000;
        // The counts of n2 and n4 stay 0. That gives one type in which no cell fired (Basket) and
        // one in which only half of them did (TC Relay), the two cases where the averages over all
        // cells and over fired cells can go apart.
        net.records[n0].spikeCount = 10;
        net.records[n1].spikeCount = 30;
        net.records[n3].spikeCount = 4;
        net.records[n5].spikeCount = 6;
        on = i32(n3);
        off = i32(n4);
        // The block takes only pointers here, each to a list of one relay cell. That is why on,
        // off and rates are members of the fixture: they have to live as long as the block is
        // printed.
        b->lgnOnRelays = &on;
        b->lgnOffRelays = &off;
        b->lgnRelayCounts[0] = 1;
        b->lgnRelayCounts[1] = 1;
        // One rate per neuron. The block points into this vector from here on, so tests may change
        // its values but must not resize it.
        rates.assign(net.records.size(), 0.0f);
        rates[n5] = 12.5f;
        b->neuronRates = rates.data();
        view = net.View();
    }

    CTestNetwork net;
    SNetworkView view;
    std::vector<f32> rates;
    i32 on = 0, off = 0;
    u8 pyr = 0, bas = 0, tc = 0;
    u32 n0 = 0, n1 = 0, n2 = 0, n3 = 0, n4 = 0, n5 = 0;
};

// The line of stars above and below the title of the neuron and compartment reports.
const std::string kStars = "************************************************";

TEST_F(PrintoutTest, SpikingStatisticsPerTypeThatSpiked) {
    // The pyramidal cells made 10 + 30 + 6 = 46 spikes: 46 / 3 cells / 2 s = 7.67 Hz, and the
    // interval is its inverse, 6 / 46 = 0.130435 s. The first part averages over the cells that
    // fired, so TC Relay has 4 / 1 / 2 = 2 Hz there and 1 Hz over both its cells. Basket is
    // missing from the first part because none of its cells fired.
    const std::string all = Printed([&](FILE* f) { PrintSpikingStatistics(net.block.get(), false, view, f); });
    EXPECT_EQ(all,
              "\n\nSpiking Statistics at ts=2000\n\n"
              "[L23 Pyramidal] - Average ISI 0.130435 sec, average spike f=7.67 Hz\n"
              "[TC Relay] - Average ISI 0.500000 sec, average spike f=2.00 Hz\n"
              "\nOver all cells of each type:\n"
              "[L23 Pyramidal] - 3 cells, 3 fired: average spike f=7.67 Hz over all cells, 7.67 Hz over those that fired\n"
              "[L4 Basket] - 1 cells, 0 fired: average spike f=0.00 Hz over all cells, 0.00 Hz over those that fired\n"
              "[TC Relay] - 2 cells, 1 fired: average spike f=1.00 Hz over all cells, 2.00 Hz over those that fired\n");
    // With the V1 flag only n5 is left: 6 spikes in 2 s are 3 Hz, an interval of 0.333333 s. Types
    // without a V1 sensory neuron vanish from both parts.
    const std::string v1 = Printed([&](FILE* f) { PrintSpikingStatistics(net.block.get(), true, view, f); });
    EXPECT_EQ(v1,
              "\n\nSpiking Statistics at ts=2000\n\n"
              "[L23 Pyramidal] - Average ISI 0.333333 sec, average spike f=3.00 Hz\n"
              "\nOver all cells of each type:\n"
              "[L23 Pyramidal] - 1 cells, 1 fired: average spike f=3.00 Hz over all cells, 3.00 Hz over those that fired\n");
    // Half-millisecond steps double the rate.
    net.block->stepLength = 0.5f;
    // The same 2000 steps now last 1 s, so the 6 spikes of n5 are 6 Hz and the interval is 1 / 6
    // s.
    const std::string half = Printed([&](FILE* f) { PrintSpikingStatistics(net.block.get(), true, view, f); });
    EXPECT_NE(half.find("[L23 Pyramidal] - Average ISI 0.166667 sec, average spike f=6.00 Hz\n"), std::string::npos);
}

TEST_F(PrintoutTest, V1StatisticsOfANetworkWithoutV1SensoryNeuronsSayWhy) {
    // A copy of the view in which no neuron is a V1 sensory one; the network and the fixture's
    // view stay as they are. The report then has to give the reason instead of ending after its
    // title.
    SNetworkView noV1 = view;
    noV1.isV1SensoryNeuron = [](const SSimulationBlock*, u32) { return false; };
    const std::string v1 = Printed([&](FILE* f) { PrintSpikingStatistics(net.block.get(), true, noV1, f); });
    EXPECT_EQ(v1,
              "\n\nSpiking Statistics at ts=2000\n\n"
              "No V1 sensory neurons in this network: they are the input cells of V1 that the visual pathway feeds, "
              "and only a project with it (<RetinalInput>) has them.\n");
    // All cells (J) are listed as ever.
    const std::string all = Printed([&](FILE* f) { PrintSpikingStatistics(net.block.get(), false, noV1, f); });
    EXPECT_NE(all.find("[TC Relay] - 2 cells, 1 fired"), std::string::npos) << all;
}

TEST_F(PrintoutTest, SpikingStatisticsCountTheCompartmentsPutBackToRest) {
    // The last line, and only while there are some.
    const std::string none = Printed([&](FILE* f) { PrintSpikingStatistics(net.block.get(), false, view, f); });
    EXPECT_EQ(none.find("put back to rest"), std::string::npos) << none;
    net.block->nonFiniteResets = 3;
    const std::string some = Printed([&](FILE* f) { PrintSpikingStatistics(net.block.get(), false, view, f); });
    EXPECT_EQ(some, none + "Compartments put back to rest because their state was no number: 3\n");
}

TEST_F(PrintoutTest, SpikingStatisticsAtStepZeroPrintZeroInsteadOfDividing) {
    // The spike counts stay, so the same types are listed as at step 2000 and the cells still
    // count as fired. Only the rates and intervals turn to 0, the interval too, although it is the
    // inverse of a rate of 0.
    net.block->stepCounter = 0;
    const std::string text = Printed([&](FILE* f) { PrintSpikingStatistics(net.block.get(), false, view, f); });
    EXPECT_EQ(text,
              "\n\nSpiking Statistics at ts=0\n\n"
              "[L23 Pyramidal] - Average ISI 0.000000 sec, average spike f=0.00 Hz\n"
              "[TC Relay] - Average ISI 0.000000 sec, average spike f=0.00 Hz\n"
              "\nOver all cells of each type:\n"
              "[L23 Pyramidal] - 3 cells, 3 fired: average spike f=0.00 Hz over all cells, 0.00 Hz over those that fired\n"
              "[L4 Basket] - 1 cells, 0 fired: average spike f=0.00 Hz over all cells, 0.00 Hz over those that fired\n"
              "[TC Relay] - 2 cells, 1 fired: average spike f=0.00 Hz over all cells, 0.00 Hz over those that fired\n");
    // A 0 in the second argument or in the step length would make the divisor 0; the function
    // gives a rate of 0 for both.
    EXPECT_EQ(AverageSpikeRate(5, 0, 10, 1.0f), 0.0);
    EXPECT_EQ(AverageSpikeRate(5, 1, 10, 0.0f), 0.0);
    // 5 x 1000 / (1 x 10 x 1.0) = 500 Hz, the factor 1000 turning milliseconds into seconds.
    EXPECT_DOUBLE_EQ(AverageSpikeRate(5, 1, 10, 1.0f), 500.0);
}

// The synapse from n3 to n5 seen from its source: the receiving neuron is named, with the same 3
// ms and 2.5 mV that the compartment report of n5 shows from the other end.
TEST_F(PrintoutTest, NeuronStatisticsListEveryAxonTerminal) {
    const std::string text = Printed([&](FILE* f) { PrintNeuronStatistics(net.block.get(), &net.records[n3], f, view); });
    EXPECT_EQ(text, "\n" + kStars + "\n  NEURON STATISTICS @ts=2000\n" + kStars + "\n\n" +
                        "Neuron index: 3\n"
                        "Neuron family name: TCRelay, ext family name: TC Relay, spiking category: bnf_tha_tc\n"
                        "Neuron family idx: 2, ext family idx: 2, spiking cat idx: 0x28\n"
                        "Neuron location: right unknown (UV: 0.100,0.200)\n"
                        "\nTotal axon terminals: 1\n\nAXON TERMINAL STATISTICS:\n\n"
                        "[0] to nidx: 5 = L23 Pyramidal @right unknown (UV: 0.250,0.750), delay: 3 ms, weight: 2.500 mV\n");
}

TEST_F(PrintoutTest, NeuronStatisticsShowTheRateWhileTuningIsDumped) {
    net.block->dumpV1Tuning = 1;
    net.block->RetinalInput = 1;
    // The printed rate comes from the block's neuronRates and not from the spike count: n5 made 6
    // spikes in 2 s, which would be 3 Hz, but 12.50 is expected. n5 feeds no other cell, so the
    // list of terminals is empty below its heading.
    const std::string text = Printed([&](FILE* f) { PrintNeuronStatistics(net.block.get(), &net.records[n5], f, view); });
    EXPECT_EQ(text, "\n" + kStars + "\n  NEURON STATISTICS @ts=2000\n" + kStars + "\n\n" +
                        "Neuron index: 5\n"
                        "Neuron family name: Pyramidal, ext family name: L23 Pyramidal, spiking category: bnf_cortical_pyramidal\n"
                        "Neuron family idx: 0, ext family idx: 0, spiking cat idx: 0x10\n"
                        "Neuron location: right unknown (UV: 0.250,0.750)\n"
                        "Average spiking frequency: 12.50 Hz\n"
                        "\nTotal axon terminals: 0\n\nAXON TERMINAL STATISTICS:\n\n");
    // Without a rate the line is left out.
    rates[n5] = 0.0f;
    // The block points into rates, so the 0 just written is seen without setting the pointer
    // again.
    const std::string none = Printed([&](FILE* f) { PrintNeuronStatistics(net.block.get(), &net.records[n5], f, view); });
    EXPECT_EQ(none.find("Average spiking frequency"), std::string::npos);
}

TEST_F(PrintoutTest, CompartmentStatisticsOfAV1SensoryNeuron) {
    const std::string text =
        Printed([&](FILE* f) { PrintCompartmentStatistics(net.block.get(), &net.records[n5], 0, f, view); });
    // Shares are 5 / 6 = 83.33 % and 1 / 6 = 16.67 %. The excitatory sum is 2.5 + 1.25 + 0.5 + 3.0
    // = 7.25 mV. The last line splits off the relay cells, 2.5 from the ON cell n3 and 1.25 from
    // the OFF cell n4. The retina line has no delay and ends in a comma and a space, which belong
    // to the expected text.
    EXPECT_EQ(text,
              "\n" + kStars + "\n  NEURON COMPARTMENT STATISTICS @ts=2000\n" + kStars + "\n\n" +
                  "Neuron index: 5,  compartment index: 0 (soma)\n"
                  "Neuron family name: Pyramidal, ext family name: L23 Pyramidal, spiking category: bnf_cortical_pyramidal\n"
                  "Neuron family idx: 0, ext family idx: 0, spiking cat idx: 0x10\n"
                  "Neuron location: right unknown (UV: 0.250,0.750)\n"
                  "\nTotal syn. receptors in compartment: 6,  excitatory: 5 (83.33 %), inhibitory: 1 (16.67 %)\n"
                  "\nSYNAPTIC RECEPTOR STATISTICS:\n\n"
                  "[0] type: excitatory, from: TC Relay right ('ON') (UV: 0.100,0.200), Smax: 2.500 mV, delay: 3 ms\n"
                  "[1] type: excitatory, from: TC Relay left ('OFF') (UV: 0.300,0.400), Smax: 1.250 mV, delay: 4 ms\n"
                  "[2] type: excitatory, from: L23 Pyramidal @ left unknown, Smax: 0.500 mV, delay: 7 ms\n"
                  "[3] type: excitatory, from: Retina, Smax: 3.000 mV, \n"
                  "[4] type: inhibitory, from: L4 Basket @ left unknown, Smax: 1.750 mV, delay: 1 ms\n"
                  "\nExcitatory GMax sum: 7.250 mV,  Inhibitory GMax sum: 1.750 mV\n"
                  "LGN TC ON GMax sum: 2.500 mV,  LGN TC OFF GMax sum: 1.250 mV\n");
}

TEST_F(PrintoutTest, CompartmentStatisticsOfADendriteAndOfACompartmentWithoutSynapses) {
    const std::string dendrite =
        Printed([&](FILE* f) { PrintCompartmentStatistics(net.block.get(), &net.records[n0], 1, f, view); });
    // SetUp gives n0 no visual data, so its location has no UV and the report ends without the
    // line of LGN sums. The share of 1 out of 1 receptor is 100 %.
    EXPECT_EQ(dendrite,
              "\n" + kStars + "\n  NEURON COMPARTMENT STATISTICS @ts=2000\n" + kStars + "\n\n" +
                  "Neuron index: 0,  compartment index: 1 (dendritic)\n"
                  "Neuron family name: Pyramidal, ext family name: L23 Pyramidal, spiking category: bnf_cortical_pyramidal\n"
                  "Neuron family idx: 0, ext family idx: 0, spiking cat idx: 0x10\n"
                  "Neuron location: left unknown\n"
                  "\nTotal syn. receptors in compartment: 1,  excitatory: 1 (100.00 %), inhibitory: 0 (0.00 %)\n"
                  "\nSYNAPTIC RECEPTOR STATISTICS:\n\n"
                  "[0] type: excitatory, from: L23 Pyramidal @ right unknown, Smax: 0.800 mV, delay: 2 ms\n"
                  "\nExcitatory GMax sum: 0.800 mV,  Inhibitory GMax sum: 0.000 mV\n");
    // No receptors: totals and shares of 0 rather than 0 / 0, no lines, sums of 0.
    const std::string empty =
        Printed([&](FILE* f) { PrintCompartmentStatistics(net.block.get(), &net.records[n0], 0, f, view); });
    EXPECT_NE(empty.find("Total syn. receptors in compartment: 0,  excitatory: 0 (0.00 %), inhibitory: 0 (0.00 %)\n"),
              std::string::npos)
        << empty;
    EXPECT_EQ(empty.find("[0]"), std::string::npos);
    EXPECT_NE(empty.find("\nExcitatory GMax sum: 0.000 mV,  Inhibitory GMax sum: 0.000 mV\n"), std::string::npos);
    // A compartment the neuron does not have: an error, no report.
    const std::string missing =
        Printed([&](FILE* f) { PrintCompartmentStatistics(net.block.get(), &net.records[n0], 2, f, view); });
    // n0 has compartments 0 and 1, so 2 is the first index past the end. It has to be refused
    // before anything is written, since not even the line of stars may appear.
    EXPECT_TRUE(missing.empty());
    EXPECT_TRUE(Logged("Neuron 0 has no compartment 2 (it has 2).")) << log;
}

// The block still has its lists of ON and OFF relay cells, but the view is what decides: without
// its answers n3 prints by its side only, like any other source, and the UV and the LGN sums are
// gone.
TEST_F(PrintoutTest, WithoutTheVisualPathwayRelaysPrintAsNetworkSources) {
    SNetworkView plain;  // no visual pathway answers at all
    const std::string text =
        Printed([&](FILE* f) { PrintCompartmentStatistics(net.block.get(), &net.records[n5], 0, f, plain); });
    EXPECT_NE(text.find("[0] type: excitatory, from: TC Relay @ right unknown, Smax: 2.500 mV, delay: 3 ms\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Neuron location: right unknown\n"), std::string::npos);
    EXPECT_EQ(text.find("LGN TC ON"), std::string::npos);
}

TEST_F(PrintoutTest, LgnRateLineOverTheMappedRelayCells) {
    // Relays n3 (4 spikes) and n4 (none) are mapped: 1000 / 2000 x 4 / 2 = 1 Hz.
    EXPECT_EQ(Printed([&](FILE* f) { PrintLgnRateLine(net.block.get(), view, f); }), "*** LGN ISI:  1.00 Hz\n");
    // No mapped relay cells, or no step yet: 0 instead of a division by zero.
    net.visual[n3].mapped = net.visual[n4].mapped = false;
    // The view reads net.visual at the time of the printout, so a change made after View() was
    // called takes effect here.
    EXPECT_EQ(Printed([&](FILE* f) { PrintLgnRateLine(net.block.get(), view, f); }), "*** LGN ISI:  0.00 Hz\n");
    // One relay cell is mapped again, so that the step count is the only zero left in this last
    // case.
    net.visual[n3].mapped = true;
    net.block->stepCounter = 0;
    EXPECT_EQ(Printed([&](FILE* f) { PrintLgnRateLine(net.block.get(), view, f); }), "*** LGN ISI:  0.00 Hz\n");
}

}  // namespace
