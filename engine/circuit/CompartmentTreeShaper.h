#pragma once
// A random binary tree of a neuron's compartments, rooted at the soma (compartment 0), filled
// level by level: each compartment taken gets a left child while compartments remain, and a right
// child with the type's branching probability. Every parent has a smaller index than its
// children. The working lists are the two halves of a CompartmentStack on the builder's node.
#include "circuit/MwcRandom4.h"

#include "CompartmentStack.h"
#include "varnel/VarnelTypes.h"

struct SNeuronRecord;
struct SCompartment;

class CompartmentTreeShaper {
public:
    /// Grows the tree of `record` (its compartment count and array; the link words zero) with a
    /// stack of its own on `node`.
    CompartmentTreeShaper(SNeuronRecord* record, SMwcRandom4* random, f32 branchingProbability, u8 node);
    /// The same with the caller's stack (a builder keeps one, so that no neuron allocates).
    CompartmentTreeShaper(SNeuronRecord* record, SMwcRandom4* random, f32 branchingProbability, u8 node,
                          CompartmentStack* stack);
    /// Releases the stack when it is the shaper's own.
    ~CompartmentTreeShaper();
    CompartmentTreeShaper(const CompartmentTreeShaper&) = delete;
    CompartmentTreeShaper& operator=(const CompartmentTreeShaper&) = delete;

    /// Compartments placed (the neuron's compartment count once grown).
    u32 Placed() const { return placed_; }

private:
    void Grow();

    SNeuronRecord* record_;
    SMwcRandom4* random_;
    u32 placed_;
    f32 branchingProbability_;
    u8 node_;
    CompartmentStack* stack_;
    bool ownStack_;
};

/// Whether the compartments of a neuron form a valid tree: the soma's parent is 255; every other
/// compartment has a parent below the count, other than itself, that names it as a child; every
/// child index is below the count and names the compartment as its parent. `why` (when given)
/// receives the first fault.
bool IsValidCompartmentTree(const SCompartment* compartments, u32 count, const char** why = nullptr);
