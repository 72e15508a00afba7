#!/usr/bin/python3
"""Reference model of the step kernels in double precision.

Written from the model equations (membrane kernels, compartment currents, spike rules, voltage
traces, homeostasis, short-term plasticity, depression and potentiation), independently of the
C++ kernels. It writes the table of cases that the kernel tests run through the engine and
compare with: one case per line,

    <kind> <name> key=value[,value...] ...

Inputs are rounded to single precision before use, so that the engine (which stores f32) and
this model start from the same numbers; outputs are printed with full double precision.

Usage: kernels_ref.py <output file>
"""
import math
import struct
import sys


def f32(x):
    """Rounds to the nearest single-precision value (the engine's storage)."""
    return struct.unpack('<f', struct.pack('<f', x))[0]


def f32s(values):
    return [f32(v) for v in values]


# ---- Membrane models ----------------------------------------------------------------------

E_GABA_A = -70.0
E_GABA_B = -90.0


def nmda_gate(v):
    x = (v + 80.0) / 60.0
    return x * x / (1.0 + x * x)


def decay_conductances(g, decay):
    return [gi * di for gi, di in zip(g, decay)]


def izhikevich(P, v, u, I, g, dt, category, soma):
    """One step of the conductance-based Izhikevich model (semi-implicit in the synaptic terms)."""
    Vr, Vt, Vp, C, a, b, c, d, k = P[:9]
    gA, gN, gGa, gGb = g
    if not soma and category == 1:
        # Passive dendrites of non-basket interneurons.
        v_new = 0.004 * ((v + 70.0) * gGa + (v + 90.0) * gGb + I + (gA + gN * nmda_gate(v)) * v)
    else:
        # C (v_new - v) / dt = k (v - Vr)(v - Vt) - u + I
        #                      - v_new (gA + gN B(v)) - gGa (v_new - E_GABA_A) - gGb (v_new - E_GABA_B)
        rhs = k * (v - Vr) * (v - Vt) - u + I + gGa * E_GABA_A + gGb * E_GABA_B
        v_new = (C * v + dt * rhs) / (C + dt * (gA + gN * nmda_gate(v) + gGa + gGb))
    b_eff = b
    if category == 40 and v > -65.0:
        b_eff = 0.0
    elif category == 33 and v > -65.0:
        b_eff = 2.0
    h = dt * (Vp - v) / (v_new - v) if v_new > Vp else dt
    u_new = u + h * a * (b_eff * (v - Vr) - u)
    if category == 2:
        u_new = min(u_new, 670.0)
    if category == 34:
        u_new = min(u_new, 530.0)
    return v_new, u_new


def adex(P, v, u, I, g, dt):
    """One step of the adaptive exponential model with the same synaptic terms."""
    Vr, Vt, Vp, C, a, b, El, gL, tw, DeltaT = P[:10]
    gA, gN, gGa, gGb = g
    rhs = gL * (DeltaT * math.exp((v - Vt) / DeltaT) - v + El) - u + I + gGa * E_GABA_A + gGb * E_GABA_B
    v_new = (C * v + dt * rhs) / (C + dt * (gA + gN * nmda_gate(v) + gGa + gGb))
    du = ((v - El) * a - u) / tw
    if v_new <= Vp:
        u_new = u + dt * du
    else:
        u_new = u + dt * (Vp - v) / (v_new - v) * du
    return v_new, u_new


def quartic(P, v, u, I, g, dt):
    """One step of the quartic model: v' = v^4 + 2 a v - u + I with the synaptic terms."""
    Vp, a, b = P[2], P[4], P[5]
    gA, gN, gGa, gGb = g
    rhs = v ** 4 + 2.0 * a * v - u + I + gGa * E_GABA_A + gGb * E_GABA_B
    v_new = (v + dt * rhs) / (1.0 + dt * (gA + gN * nmda_gate(v) + gGa + gGb))
    h = dt * (Vp - v) / (v_new - v) if v_new > Vp else dt
    u_new = u + h * a * (b * v - u)
    return v_new, u_new


def kernel(model, P, v, u, I, g, dt, category, soma):
    if model == 0:
        return izhikevich(P, v, u, I, g, dt, category, soma)
    if model == 1:
        return adex(P, v, u, I, g, dt)
    return quartic(P, v, u, I, g, dt)


# ---- Whole neuron ----------------------------------------------------------------------------

def ring_slot(step):
    """Slot of the voltage-trace ring for `step`, taken on the unsigned 64-bit step number as the
    engine counts it: step -1 is 2^64 - 1, whose slot is 0, not (-1) mod 3 = 2."""
    return (step % 2 ** 64) % 3


class Compartment:
    def __init__(self, v, u, child1, child2, parent, ring=None):
        self.v = v
        self.u = u
        self.g = [0.0, 0.0, 0.0, 0.0]
        self.ring = list(ring) if ring is not None else [v, v, v]
        self.trace = v
        self.ltd = 1.0
        self.trace_sum = 0.0
        self.child1 = child1
        self.child2 = child2
        self.parent = parent


def simulate_neuron(model, category, dt, steps, start, index, comps, Gup, Gdn, Ps, Pd, background,
                    theta, tplus, tminus, decay):
    """Runs one neuron for `steps` steps from step `start`; returns soma spike steps and the
    number of dendritic spikes (no synapses, so spikes do not potentiate anything)."""
    soma_spikes = []
    dendritic_spikes = 0
    if category == 1:
        background = 0.0
    for step in range(start, start + steps):
        now, prev = ring_slot(step), ring_slot(step - 1)
        currents = []
        for k, c in enumerate(comps):
            I = 0.0 if k == 0 else (comps[c.parent].v - c.v) * Gdn
            for child in (c.child1, c.child2):
                if child:
                    I += (comps[child].v - c.v) * Gup
            currents.append(I + background)
        homeostasis = step != 0 and (step + index) % 1000 == 0
        new = []
        for k, c in enumerate(comps):
            c.g = decay_conductances(c.g, decay)
            P = Ps if k == 0 else Pd
            new.append(kernel(model, P, c.v, c.u, currents[k], c.g, dt, category, k == 0))
        increment_index = 5 if model == 1 else 7
        for k, c in enumerate(comps):
            v, u = new[k]
            P = Ps if k == 0 else Pd
            spiked = v >= P[2] if k == 0 else v > P[2]
            if spiked:
                v = P[6]
                u += P[increment_index]
                if k == 0:
                    soma_spikes.append(step)
                else:
                    dendritic_spikes += 1
            c.v, c.u = v, u
            c.trace += (v - c.trace) / tminus
            r = c.ring[prev]
            c.ring[now] = r + (v - r) / tplus
            c.trace_sum += c.trace
            if homeostasis:
                c.ltd = (c.trace_sum * 0.001) ** 2 / (theta + 10.0) ** 2
                c.trace_sum = 0.0
    return soma_spikes, dendritic_spikes


# ---- Synapses ------------------------------------------------------------------------------

def short_term(U, D, F, dt, x, u, old, step):
    """Tsodyks-Markram resources and utilisation at an arrival; returns x', u'."""
    delta = (step + 1) - old
    if delta < 16384:
        x_r = 1.0 - (1.0 - x) * math.exp(-delta * dt / D)
        u_d = U - (U - u) * math.exp(-delta * dt / F)
        return x_r * (1.0 - u_d), u_d + U * (1.0 - u_d)
    return 1.0 - U, (2.0 - U) * U


def presynaptic_trace(trace, old, step, tx):
    p = step - old
    if 0 <= p < 256:
        return min(65535, math.floor((trace / 8192.0 * math.exp(-p / tx) + 1.0) * 8192.0 + 0.5))
    return 8192


def depress(w, w_min, a_minus, v_trace, theta, ltd_scale, excitatory):
    d = v_trace - theta
    if not (w_min < w) or d <= 0.0:
        return w
    s = 1.0 / ltd_scale if w_min >= 0.0 else ltd_scale
    if not excitatory:
        s = 1.0 / s
    w_new = w + a_minus * d * s
    return w_new if w_new >= w_min else w


def potentiate(w, w_max, a_plus, d, trace, last_arrival, step, tx):
    delta = step - last_arrival
    if w >= w_max or delta >= 256 or delta < 0:
        return w
    w_new = w + a_plus * d * (trace / 8192.0) * math.exp(-delta / tx)
    return w_new if w_new <= w_max else w


# ---- The table -------------------------------------------------------------------------------

def fmt(values):
    if not isinstance(values, (list, tuple)):
        values = [values]
    return ','.join(repr(float(v)) for v in values)


class Table:
    def __init__(self):
        self.lines = []

    def add(self, case_kind, name, **fields):
        parts = [case_kind, name] + ['%s=%s' % (k, fmt(v)) for k, v in fields.items()]
        self.lines.append(' '.join(parts))


DECAY_1MS = f32s([math.exp(-1.0 / 5.0), math.exp(-1.0 / 150.0), math.exp(-1.0 / 6.0), math.exp(-1.0 / 150.0)])
DECAY_HALF_MS = f32s([math.exp(-0.5 / 5.0), math.exp(-0.5 / 150.0), math.exp(-0.5 / 6.0), math.exp(-0.5 / 150.0)])

# Regular-spiking cortical pyramidal cell (Izhikevich 2007): Vr, Vt, Vp, C, a, b, c, d, k.
RS = f32s([-60.0, -40.0, 35.0, 100.0, 0.03, -2.0, -50.0, 100.0, 0.7, 0, 0, 0])
# Thalamocortical relay cell (category 40).
TC = f32s([-60.0, -50.0, 35.0, 200.0, 0.01, 15.0, -60.0, 10.0, 1.6, 0, 0, 0])
# Reticular, LTS and thalamic interneuron shapes.
RTN = f32s([-65.0, -45.0, 0.0, 40.0, 0.015, 10.0, -55.0, 50.0, 0.25, 0, 0, 0])
LTS = f32s([-56.0, -42.0, 40.0, 100.0, 0.03, 8.0, -53.0, 20.0, 1.0, 0, 0, 0])
TI = f32s([-60.0, -50.0, 20.0, 20.0, 0.05, 7.0, -65.0, 50.0, 0.5, 0, 0, 0])
# AdEx (Brette and Gerstner 2005): Vr, Vt, Vp, C, a, b, El, gL, tw, DeltaT, 1/DeltaT, e^(Vt/DeltaT).
ADEX = f32s([-70.6, -50.4, 20.0, 281.0, 4.0, 80.5, -70.6, 30.0, 144.0, 2.0, 0.5, math.exp(-25.2)])
# Quartic: Vp, a, b at 2, 4, 5; reset and increment at 6 and 7.
QUARTIC = f32s([0.0, 0.0, 10.0, 0.0, 0.1, 1.0, -0.5, 1.0, 0, 0, 0, 0])


def kernel_case(table, name, model, P, v, u, I, g, dt, unit, category=16, soma=1, decay=None):
    decay = decay if decay is not None else (DECAY_1MS if dt == 1.0 else DECAY_HALF_MS)
    v, u, I = f32(v), f32(u), f32(I)
    g = f32s(g)
    g_after = decay_conductances(g, decay)
    v_new, u_new = kernel(model, P, v, u, I, g_after, dt, category, soma == 1)
    table.add('kernel', name, model=model, soma=soma, category=category, dt=dt, unit=unit, P=P, v=v, u=u, I=I,
              g=g, decay=decay, ev=v_new, eu=u_new, eg=g_after)


def build_kernel_cases(t):
    zero = [0.0, 0.0, 0.0, 0.0]
    syn = [1.5, 0.8, 2.0, 0.3]
    # With dt = 1 and no conductances the step is v + (I - u + k (v - Vr)(v - Vt)) / C.
    kernel_case(t, 'izhikevich_unit_no_conductance', 0, RS, -62.5, 3.0, 40.0, zero, 1.0, 1)
    kernel_case(t, 'izhikevich_unit_conductances', 0, RS, -55.0, 10.0, 20.0, syn, 1.0, 1)
    kernel_case(t, 'izhikevich_half_ms_conductances', 0, RS, -55.0, 10.0, 20.0, syn, 0.5, 0)
    kernel_case(t, 'izhikevich_past_peak', 0, RS, 30.0, 20.0, 500.0, zero, 1.0, 1)
    kernel_case(t, 'izhikevich_relay_depolarised', 0, TC, -60.0, 5.0, 10.0, zero, 1.0, 1, category=40)
    kernel_case(t, 'izhikevich_relay_hyperpolarised', 0, TC, -70.0, 5.0, 10.0, zero, 1.0, 1, category=40)
    kernel_case(t, 'izhikevich_reticular_depolarised', 0, RTN, -60.0, 5.0, 10.0, zero, 1.0, 1, category=33)
    # The effective b follows the potential before the step, not after it: these steps cross
    # -65 mV (from -66 to about -63.8 and -63.5, from -64 to about -65.6).
    kernel_case(t, 'izhikevich_relay_rising_across_65', 0, TC, -66.0, 5.0, 300.0, zero, 1.0, 1, category=40)
    kernel_case(t, 'izhikevich_relay_falling_across_65', 0, TC, -64.0, 5.0, -400.0, zero, 1.0, 1, category=40)
    kernel_case(t, 'izhikevich_reticular_rising_across_65', 0, RTN, -66.0, 5.0, 100.0, zero, 1.0, 1, category=33)
    kernel_case(t, 'izhikevich_reticular_falling_across_65', 0, RTN, -64.0, 5.0, -200.0, zero, 1.0, 1,
                category=33)
    kernel_case(t, 'izhikevich_lts_cap', 0, LTS, -40.0, 699.0, 0.0, zero, 1.0, 1, category=2)
    kernel_case(t, 'izhikevich_lts_below_cap', 0, LTS, -40.0, 100.0, 0.0, zero, 1.0, 1, category=2)
    kernel_case(t, 'izhikevich_interneuron_cap', 0, TI, -40.0, 600.0, 0.0, zero, 1.0, 1, category=34)
    kernel_case(t, 'izhikevich_nonbasket_dendrite', 0, RS, -60.0, 2.0, 15.0, syn, 1.0, 1, category=1, soma=0)
    kernel_case(t, 'izhikevich_nonbasket_soma', 0, RS, -60.0, 2.0, 15.0, syn, 1.0, 1, category=1, soma=1)
    kernel_case(t, 'adex_below_peak', 1, ADEX, -65.0, 20.0, 300.0, syn, 1.0, 1)
    kernel_case(t, 'adex_half_ms', 1, ADEX, -52.0, 40.0, 600.0, syn, 0.5, 0)
    kernel_case(t, 'adex_past_peak', 1, ADEX, -35.0, 40.0, 600.0, zero, 1.0, 1)
    kernel_case(t, 'quartic_below_peak', 2, QUARTIC, 0.5, 0.2, 0.3, zero, 0.5, 0)
    kernel_case(t, 'quartic_conductances', 2, QUARTIC, 0.5, 0.2, 0.3, [0.01, 0.02, 0.005, 0.001], 0.5, 0)
    kernel_case(t, 'quartic_past_peak', 2, QUARTIC, 3.0, 0.2, 0.3, zero, 0.5, 0)


def neuron_case(t, name, model, category, dt, unit, steps, start, index, layout, v0, u0, Gup, Gdn, Ps, Pd,
                background, theta=-60.0, tplus=10.0, tminus=30.0, ring0=None):
    """`ring0`, when given, holds the three starting ring values of every compartment in turn;
    otherwise each ring starts at the compartment's v."""
    decay = DECAY_1MS if dt == 1.0 else DECAY_HALF_MS
    rings = [f32s(ring0[3 * i:3 * i + 3]) for i in range(len(layout))] if ring0 else [None] * len(layout)
    comps = [Compartment(f32(v), f32(u), c1, c2, p, ring)
             for (c1, c2, p), v, u, ring in zip(layout, v0, u0, rings)]
    background = f32(background)
    Gup, Gdn = f32(Gup), f32(Gdn)
    spikes, dendritic = simulate_neuron(model, category, dt, steps, start, index, comps, Gup, Gdn, Ps, Pd,
                                        background, theta, tplus, tminus, decay)
    links = []
    for c1, c2, p in layout:
        links += [c1, c2, p]
    extra = {'ring0': [r for ring in rings for r in ring]} if ring0 else {}
    t.add('neuron', name, model=model, category=category, dt=dt, unit=unit, steps=steps, start=start, index=index,
          links=links, v0=v0, u0=u0, Gup=Gup, Gdn=Gdn, Ps=Ps, Pd=Pd, background=background, theta=theta,
          tplus=tplus, tminus=tminus, decay=decay, spikes=[len(spikes)] + spikes, dspikes=dendritic,
          ev=[c.v for c in comps], eu=[c.u for c in comps], etrace=[c.trace for c in comps],
          eltd=[c.ltd for c in comps], esum=[c.trace_sum for c in comps],
          ering=[r for c in comps for r in c.ring], **extra)


def build_neuron_cases(t):
    # Soma and dendrite both reach exactly Vp = 0 in the first step (every value is an integer,
    # so both precisions compute it exactly): the soma spikes, the dendrite does not.
    exact = f32s([-80.0, -80.0, 0.0, 1.0, 0.0, 0.0, -65.0, 8.0, 0.0, 0, 0, 0])
    neuron_case(t, 'dendrite_at_peak_soma_at_peak', 0, 16, 1.0, 1, 1, 5, 0, [(1, 0, 255), (0, 0, 0)],
                [-80.0, -80.0], [0.0, 0.0], 0.0, 0.0, exact, exact, 80.0)
    # A regular-spiking neuron under constant current for 1,000 steps; index 500 puts the
    # homeostasis window at step 500.
    neuron_case(t, 'regular_spiking_1ms', 0, 16, 1.0, 1, 1000, 0, 500, [(0, 0, 255)], [-60.0], [0.0], 0.0, 0.0,
                RS, RS, 70.0)
    neuron_case(t, 'regular_spiking_half_ms', 0, 16, 0.5, 0, 1000, 0, 500, [(0, 0, 255)], [-60.0], [0.0], 0.0,
                0.0, RS, RS, 70.0)
    # Three compartments (soma with a dendrite of two), dendrites driven hard enough to spike.
    neuron_case(t, 'three_compartments_1ms', 0, 16, 1.0, 1, 200, 0, 7, [(1, 0, 255), (2, 0, 0), (0, 0, 1)],
                [-60.0, -60.0, -60.0], [0.0, 0.0, 0.0], 2.0, 1.5, RS,
                f32s([-60.0, -40.0, 10.0, 50.0, 0.03, -2.0, -55.0, 50.0, 0.7, 0, 0, 0]), 90.0)
    neuron_case(t, 'adex_spike_and_reset', 1, 16, 1.0, 1, 300, 0, 0, [(0, 0, 255)], [-70.6], [0.0], 0.0, 0.0,
                ADEX, ADEX, 800.0)
    neuron_case(t, 'quartic_spike_and_reset', 2, 16, 0.5, 0, 200, 0, 0, [(0, 0, 255)], [0.0], [0.0], 0.0, 0.0,
                QUARTIC, QUARTIC, 0.5)
    # Rings that start with three different values: step 0 must take slot 0 as the previous
    # step's (the slot of step 2^64 - 1), and the next steps carry that choice on.
    neuron_case(t, 'uneven_ring_from_step_0', 0, 16, 1.0, 1, 2, 0, 0, [(1, 0, 255), (0, 0, 0)], [-65.0, -62.0],
                [0.0, 0.0], 2.0, 1.5, RS, RS, 20.0, ring0=[-50.0, -60.0, -75.0, -40.0, -70.0, -85.0])
    # Step 1 takes slot 0 as well; step 2 takes slot 1.
    neuron_case(t, 'uneven_ring_from_step_1', 0, 16, 1.0, 1, 2, 1, 0, [(0, 0, 255)], [-65.0], [0.0], 0.0, 0.0,
                RS, RS, 20.0, ring0=[-50.0, -60.0, -75.0])
    # Non-basket interneurons get no background current: the neuron stays at rest.
    neuron_case(t, 'nonbasket_no_background', 0, 1, 1.0, 1, 50, 0, 0, [(0, 0, 255)], [-60.0], [0.0], 0.0, 0.0,
                RS, RS, 500.0)


def build_synapse_cases(t):
    def stp(name, U, D, F, dt, x, u, w, old, step, fast, slow, kind):
        U, D, F, x, u, w, fast, slow = f32s([U, D, F, x, u, w, fast, slow])
        x_new, u_new = short_term(U, D, F, dt, x, u, old, step)
        release = x_new * w * u_new
        t.add('stp', name, U=U, D=D, F=F, dt=dt, x=x, u=u, w=w, old=old, step=step, fast=fast, slow=slow, kind=kind,
              ex=x_new, eu=u_new, efast=release * fast, eslow=release * slow)

    # A synapse that never received a spike, at step 20,000 with U = 0.5: x' = 0.5, u' = 0.75.
    stp('never_received', 0.5, 100.0, 50.0, 1.0, 1.0, 1.0, 2.0, 0, 20000, 1.0, 0.5, 0xFD)
    stp('consecutive_steps', 0.5, 100.0, 50.0, 1.0, 0.5, 0.75, 2.0, 100, 100, 1.0, 0.5, 0xFD)
    stp('facilitating', 0.1, 50.0, 500.0, 1.0, 0.6, 0.3, 3.0, 200, 249, 1.2, 0.25, 0xFD)
    stp('half_ms_steps', 0.3, 400.0, 20.0, 0.5, 0.4, 0.5, 1.5, 1000, 1100, 0.8, 0.6, 0xFD)
    stp('last_table_entry', 0.5, 800.0, 800.0, 1.0, 0.2, 0.9, 1.0, 1000, 1000 + 16382, 1.0, 1.0, 0xFD)
    stp('beyond_table', 0.5, 800.0, 800.0, 1.0, 0.2, 0.9, 1.0, 1000, 1000 + 16383, 1.0, 1.0, 0xFD)
    stp('inhibitory_source', 0.25, 100.0, 50.0, 1.0, 0.7, 0.4, 4.0, 10, 60, 1.0, 0.2, 0xFE)

    def ltd(name, w, w_min, a_minus, v_trace, theta, ltd_scale, excitatory, trace, old, step, tx):
        w, w_min, a_minus, v_trace, theta, ltd_scale = f32s([w, w_min, a_minus, v_trace, theta, ltd_scale])
        t.add('ltd', name, w=w, wmin=w_min, aminus=a_minus, vtrace=v_trace, theta=theta, ltd=ltd_scale,
              excitatory=excitatory, trace=trace, old=old, step=step, tx=tx,
              ew=depress(w, w_min, a_minus, v_trace, theta, ltd_scale, excitatory),
              etrace=presynaptic_trace(trace, old, step, tx))

    ltd('depressed', 5.0, 0.0, -0.1, -50.0, -60.0, 2.0, 1, 8192, 90, 100, 20.0)
    ltd('below_minimum_dropped', 0.3, 0.0, -0.1, -50.0, -60.0, 2.0, 1, 8192, 90, 100, 20.0)
    ltd('negative_minimum', 1.0, -5.0, -0.1, -50.0, -60.0, 2.0, 1, 8192, 90, 100, 20.0)
    ltd('inhibitory_pair', 5.0, 0.0, -0.1, -50.0, -60.0, 2.0, 0, 8192, 90, 100, 20.0)
    ltd('below_threshold', 5.0, 0.0, -0.1, -65.0, -60.0, 2.0, 1, 8192, 90, 100, 20.0)
    ltd('at_minimum', 0.0, 0.0, -0.1, -50.0, -60.0, 2.0, 1, 8192, 90, 100, 20.0)
    ltd('trace_long_gap', 5.0, 0.0, -0.1, -50.0, -60.0, 1.0, 1, 20000, 100, 400, 20.0)
    ltd('trace_saturates', 5.0, 0.0, -0.1, -50.0, -60.0, 1.0, 1, 65535, 100, 100, 20.0)
    ltd('trace_decayed', 5.0, 0.0, -0.1, -50.0, -60.0, 1.0, 1, 12000, 100, 137, 15.0)

    def ltp(name, w, w_max, a_plus, d, trace, last, step, tx):
        w, w_max, a_plus, d = f32s([w, w_max, a_plus, d])
        t.add('ltp', name, w=w, wmax=w_max, aplus=a_plus, d=d, trace=trace, last=last, step=step, tx=tx,
              ew=potentiate(w, w_max, a_plus, d, trace, last, step, tx))

    ltp('same_step', 2.0, 10.0, 0.05, 4.0, 12288, 300, 300, 20.0)
    ltp('ten_steps_back', 2.0, 10.0, 0.05, 4.0, 12288, 290, 300, 20.0)
    ltp('above_maximum_dropped', 9.9, 10.0, 0.05, 4.0, 12288, 300, 300, 20.0)
    ltp('at_maximum', 10.0, 10.0, 0.05, 4.0, 12288, 300, 300, 20.0)
    ltp('too_long_ago', 2.0, 10.0, 0.05, 4.0, 12288, 44, 300, 100.0)
    ltp('last_in_window', 2.0, 10.0, 0.05, 4.0, 12288, 45, 300, 100.0)


def main():
    t = Table()
    build_kernel_cases(t)
    build_neuron_cases(t)
    build_synapse_cases(t)
    with open(sys.argv[1], 'w') as out:
        out.write('\n'.join(t.lines) + '\n')


if __name__ == '__main__':
    main()
