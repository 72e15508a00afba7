#pragma once
// A reference of the device step written from the model's equations, for the kernel tests: the
// test network's neurons, compartments and synapses as plain objects, stepped one after the
// other in single precision: delivery of the delayed events with short-term plasticity and
// spike-timing plasticity, the compartment update (axial currents from the voltages at the start
// of the step, conductance decay, the NMDA block, the voltage traces, the thalamic b and the caps,
// the spike's reset), potentiation of the synapses listed by spiking compartments, and the
// queueing of new spikes into a ring of delay slots. Of the kernels' code it shares only the
// models' one written step (NeuronModels.h: the semi-implicit voltage step, the recovery step cut
// at the peak), which the table of models and nodes holds to its double-precision value
// (testsupport/compute/ModelAgreement.h); a second form of it here would hold the device to a
// rounding of its own. It reads the test network's definition, not the engine's records.
#include "GpuTestSupport.h"
#include "runtime/RandomStreams.h"

#include <deque>

class CReferenceNetwork {
public:
    struct Synapse {
        u32 pre;          // presynaptic neuron, or ~0u for a retina cell
        bool excitatory;
        u8 type;
        f32 w, x, u;
        u32 lastEvent = 0;
        u8 trace = 0;
    };
    struct Compartment {
        f32 v, u;
        f32 g[4] = {0, 0, 0, 0};  // AMPA, NMDA, GABAa, GABAb
        f32 fast, slow, homeostasis, slowSum;
        std::vector<Synapse> synapses;  // excitatory first
        u16 spikes = 0;
    };
    struct Neuron {
        u8 type;
        std::vector<Compartment> compartments;
        f32 childG, parentG;
    };
    struct Event {
        u32 neuron, compartment, synapse;
    };

    // Counters that show what a run exercised.
    u64 events = 0, depressions = 0, potentiations = 0, nmdaSteps = 0, spikeCuts = 0;
    std::vector<std::vector<u32>> spikesAt;  // per step, the neurons that spiked (ascending)

    CReferenceNetwork(const CGpuTestNetwork& net, f32 dt, f32 cortical, f32 thalamic)
        : def(net), dt(dt), cortical(cortical), thalamic(thalamic) {
        const SNodeSimulationData& d = *net.data;
        for (u32 i = 0; i < net.neurons.size(); ++i) {
            const auto& src = net.neurons[i];
            Neuron n;
            n.type = src.type;
            n.childG = 0.6f;
            n.parentG = 0.3f;
            for (u32 k = 0; k < src.compartments.size(); ++k) {
                Compartment c;
                c.v = src.compartments[k].v;
                c.u = src.compartments[k].u;
                c.fast = c.v;
                c.slow = c.v;
                c.homeostasis = 1.0f;
                c.slowSum = 0.0f;
                std::vector<STestSynapse> list = src.synapses[k];
                std::stable_sort(list.begin(), list.end(),
                                 [](const STestSynapse& a, const STestSynapse& b) { return a.excitatory && !b.excitatory; });
                for (const STestSynapse& s : list)
                    c.synapses.push_back(Synapse{s.external ? ~0u : s.source, s.excitatory, s.type, s.weight, s.x, s.u});
                n.compartments.push_back(std::move(c));
            }
            neurons.push_back(std::move(n));
        }
        // Outgoing connections, in the order the synapses were made.
        outgoing.resize(neurons.size());
        for (u32 i = 0; i < neurons.size(); ++i)
            for (u32 k = 0; k < neurons[i].compartments.size(); ++k)
                for (u32 j = 0; j < neurons[i].compartments[k].synapses.size(); ++j) {
                    const Synapse& s = neurons[i].compartments[k].synapses[j];
                    if (s.pre != ~0u) outgoing[s.pre].push_back({Event{i, k, j}, DelayOf(i, k, j)});
                }
        slots = d.delayRingLength;
        ring.assign(slots, {});
    }

    void Step(u64 step) {
        potentiationList = 0;
        // Delivery of the events due now.
        std::deque<Event> due;
        due.swap(ring[step % slots]);
        for (const Event& e : due) Deliver(u32(step), e);
        // The compartments, from the voltages at the start of the step.
        std::vector<std::vector<f32>> start(neurons.size());
        for (u32 i = 0; i < neurons.size(); ++i)
            for (const Compartment& c : neurons[i].compartments) start[i].push_back(c.v);
        std::vector<u32> spiked;
        std::vector<Event> toPotentiate;
        for (u32 i = 0; i < neurons.size(); ++i) {
            for (u32 k = 0; k < neurons[i].compartments.size(); ++k) {
                if (UpdateCompartment(step, i, k, start[i], &toPotentiate) && k == 0) spiked.push_back(i);
            }
        }
        mostListed = std::max(mostListed, potentiationList);
        for (const Event& e : toPotentiate) Potentiate(u32(step), e);
        for (u32 i : spiked)
            for (const auto& o : outgoing[i]) ring[(step + o.second) % slots].push_back(o.first);
        std::sort(spiked.begin(), spiked.end());
        spikesAt.push_back(spiked);
    }

    Compartment& At(u32 neuron, u32 k) { return neurons[neuron].compartments[k]; }

    std::vector<Neuron> neurons;

private:
    u32 DelayOf(u32 neuron, u32 k, u32 j) const {
        // The j-th synapse after the excitatory-first order, found again in the definition.
        std::vector<STestSynapse> list = def.neurons[neuron].synapses[k];
        std::stable_sort(list.begin(), list.end(),
                         [](const STestSynapse& a, const STestSynapse& b) { return a.excitatory && !b.excitatory; });
        return std::min<u32>(list[j].delay, 255);
    }

    const SNodeSynapseType& TypeOf(u8 t) const { return def.data->synapseTypes[t]; }
    f32 TableDecay(u32 steps, f32 tau) const { return steps == 0 ? 1.0f : f32(std::exp(-double(steps) * dt / tau)); }
    f32 TraceDecay(u32 postType, u32 steps) const { return def.data->xDecayTable[postType][steps]; }
    const SNodeSynapseParams& Pair(u32 pre, u32 post) const { return def.data->synapseParams[pre][post]; }

    f32 BandScaled(const SNodeSynapseParams& p, f32 w, bool excitatory) const {
        // No metaplasticity in the reference networks: the rate factor is 0, so the scaling adds
        // nothing, and the weight is clamped.
        (void)excitatory;
        return std::min(std::max(w, p.weightMin), p.weightMax);
    }

    void Deliver(u32 step, const Event& e) {
        ++events;
        Compartment& c = At(e.neuron, e.compartment);
        Synapse& s = c.synapses[e.synapse];
        const SNodeSynapseType& t = TypeOf(s.type);
        const u32 elapsed = step - s.lastEvent;
        f32 recovery, facilitation;
        if (elapsed < 4096) {
            recovery = TableDecay(elapsed, t.D);
            facilitation = TableDecay(elapsed, t.F);
        } else {
            recovery = std::exp(-f32(elapsed) * dt * (1.0f / t.D));
            facilitation = std::exp(-f32(elapsed) * dt * (1.0f / t.F));
        }
        const f32 uBefore = t.U - (t.U - s.u) * facilitation;
        const f32 xBefore = 1.0f - (1.0f - s.x) * recovery;
        s.x = xBefore - uBefore * xBefore;
        s.u = uBefore + t.U * (1.0f - uBefore);
        const f32 release = s.w * s.x * s.u;
        c.g[s.excitatory ? 0 : 2] += t.fastRatio * release;
        c.g[s.excitatory ? 1 : 3] += t.slowRatio * release;
        s.lastEvent = step;
        if (s.pre == ~0u) return;
        const u32 post = neurons[e.neuron].type, pre = neurons[s.pre].type;
        const SNodeSynapseParams& p = Pair(pre, post);
        if (!p.enableStdp) return;
        if (elapsed <= 255) {
            const f32 t2 = std::round(64.0f * (1.0f + f32(s.trace) / 256.0f * TraceDecay(post, elapsed)));
            s.trace = u8(std::min(t2, 255.0f));
        } else {
            s.trace = 64;
        }
        f32 w = s.w;
        const f32 drive = c.slow - def.data->stdpParams[post].stdpThetaMinus;
        if (w > p.weightMin && drive > 0.0f) {
            w += p.stdpAMinusFac * drive * (s.excitatory ? c.homeostasis : 1.0f);
            ++depressions;
        }
        s.w = BandScaled(p, w, s.excitatory);
    }

    bool UpdateCompartment(u64 step, u32 i, u32 k, const std::vector<f32>& start, std::vector<Event>* toPotentiate) {
        Neuron& n = neurons[i];
        Compartment& c = n.compartments[k];
        const u32 count = u32(n.compartments.size());
        // The chain: compartment k's parent is k - 1, its child k + 1.
        f32 axial = 0.0f;
        if (k > 0) axial += n.parentG * (start[k - 1] - start[k]);
        if (k + 1 < count) axial += n.childG * (start[k + 1] - start[k]);
        const STestType& type = def.types[n.type];
        const f32* P = k == 0 ? type.soma : type.dendrite;
        const bool thalamicType = type.category == 33 || type.category == 34 || type.category == 40;
        const f32 I = (thalamicType ? thalamic : cortical) + axial;
        const f32 taus[4] = {5.0f, 150.0f, 6.0f, 150.0f};
        for (int r = 0; r < 4; ++r) c.g[r] *= std::exp(-(dt / taus[r]));
        const f32 v = c.v, u = c.u;
        const f32 block = (v + 80.0f) * (v + 80.0f) / ((v + 80.0f) * (v + 80.0f) + 3600.0f);
        if (c.g[1] * block > 0.0f) ++nmdaSteps;
        const TModelConductances<f32> g{c.g[0], c.g[1], c.g[2], c.g[3]};
        f32 vNext = type.model == 0 ? SIzhikevichModel::Voltage(P, v, u, I, g, dt, false) : SAdexModel::Voltage(P, v, u, I, g, dt);
        const STestType& tt = type;
        c.fast += (v - c.fast) * tt.invTPlus;
        c.slow += (v - c.slow) * tt.invTMinus;
        c.slowSum += c.slow;
        if (step != 0 && step % 10000 == 0) {
            c.homeostasis = tt.invThetaMinusSq * (c.slowSum * 0.0001f) * (c.slowSum * 0.0001f);
            c.slowSum = 0.0f;
        }
        const bool spike = vNext > P[2];
        if (spike) ++spikeCuts;
        f32 uNext;
        if (type.model == 0) {
            f32 b = P[5];
            if (vNext > -65.0f && type.category == 33) b = 2.0f;
            if (vNext > -65.0f && type.category == 40) b = 0.0f;
            uNext = SIzhikevichModel::Recovery(P, b, v, u, vNext, dt);
        } else {
            uNext = SAdexModel::Recovery(P, v, u, vNext, dt);
        }
        if (spike) {
            vNext = P[6];
            uNext += type.model == 0 ? P[7] : P[5];
        }
        if (type.model == 0 && type.category == 2) uNext = std::min(uNext, 670.0f);
        if (type.model == 0 && type.category == 34) uNext = std::min(uNext, 530.0f);
        // The noise current moves a thalamic soma after its step: current x dt / C times a draw
        // of the neuron and the step.
        if (k == 0 && thalamicType && noiseCurrent > 0.0f && type.soma[3] > 0.0f) {
            vNext += noiseCurrent * dt / type.soma[3] * NoiseDraw(noiseStart, i, step);
            ++noiseKicks;
        }
        c.v = vNext;
        c.u = uNext;
        if (!spike) return false;
        ++c.spikes;
        if (c.fast > tt.thetaMinus) {
            for (u32 j = 0; j < c.synapses.size(); ++j, ++potentiationList)
                if (potentiationList < ltpCapacity) toPotentiate->push_back(Event{i, k, j});
        }
        return true;
    }

    void Potentiate(u32 step, const Event& e) {
        Compartment& c = At(e.neuron, e.compartment);
        Synapse& s = c.synapses[e.synapse];
        if (s.pre == ~0u) return;
        const u32 elapsed = step - s.lastEvent;
        if (elapsed > 255) return;
        const u32 post = neurons[e.neuron].type, pre = neurons[s.pre].type;
        const SNodeSynapseParams& p = Pair(pre, post);
        if (!p.enableStdp) return;
        const f32 drive = c.fast - def.data->stdpParams[post].stdpThetaMinus;
        if (!(drive > 0.0f)) return;
        f32 t = f32(s.trace) / 256.0f;
        if (elapsed != 0) t *= TraceDecay(post, elapsed);
        if (!(t > 0.0f)) return;
        f32 w = s.w;
        if (w < p.weightMax) {
            w += p.stdpAPlusFac * drive * t;
            ++potentiations;
        }
        s.w = BandScaled(p, w, s.excitatory);
    }

public:
    /// Room of the potentiation list per step (the device's: a tenth of its synapses).
    u32 ltpCapacity = 0;
    u32 potentiationList = 0;  // entries asked for this step
    u32 mostListed = 0;        // the most entries asked for in one step
    /// The thalamic noise current (pA, 0 none) and the start of its draws, as the node took it.
    f32 noiseCurrent = 0.0f;
    u64 noiseStart = 0;
    u64 noiseKicks = 0;  // somata the noise moved

private:
    const CGpuTestNetwork& def;
    f32 dt, cortical, thalamic;
    std::vector<std::vector<std::pair<Event, u32>>> outgoing;
    std::vector<std::deque<Event>> ring;
    u32 slots = 1;
};
