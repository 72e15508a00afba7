/*
 * Grows a random binary tree over a neuron's compartments by writing the child and parent bytes of
 * their link words, and checks such trees. The constructor does the whole growth, so the result is
 * there as soon as the shaper exists. The two halves of the stack take turns as the level being
 * read and the level being filled.
 */
#include "circuit/CompartmentTreeShaper.h"

#include "neuronData.h"

namespace {

// The link word holds the first child in bits 0 to 7, the second in bits 8 to 15 and the parent
// from bit 16. Setting the parent also clears bits 24 to 31.
void SetParent(SCompartment& c, u8 parent) { c.links = (c.links & 0x0000FFFFu) | (u32(parent) << 16); }
void SetFirstChild(SCompartment& c, u8 child) { c.links = (c.links & 0xFFFFFF00u) | child; }
void SetSecondChild(SCompartment& c, u8 child) { c.links = (c.links & 0xFFFF00FFu) | (u32(child) << 8); }

}  // namespace

CompartmentTreeShaper::CompartmentTreeShaper(SNeuronRecord* record, SMwcRandom4* random, f32 branchingProbability,
                                             u8 node)
    : record_(record), random_(random), placed_(0), branchingProbability_(branchingProbability), node_(node),
      stack_(CompartmentStack::Create(node)), ownStack_(true) {
    if (stack_) Grow();
}

CompartmentTreeShaper::CompartmentTreeShaper(SNeuronRecord* record, SMwcRandom4* random, f32 branchingProbability,
                                             u8 node, CompartmentStack* stack)
    : record_(record), random_(random), placed_(0), branchingProbability_(branchingProbability), node_(node),
      stack_(stack), ownStack_(false) {
    // Without a stack nothing grows and Placed() stays 0.
    if (stack_) Grow();
}

CompartmentTreeShaper::~CompartmentTreeShaper() {
    if (ownStack_) CompartmentStack::Destroy(stack_);
}

void CompartmentTreeShaper::Grow() {
    const u32 n = record_->compartmentCount;
    SCompartment* c = record_->compartments;
    stack_->Reset();
    if (n == 0) return;
    stack_->Push(1, 0);
    SetParent(c[0], kNoParentCompartment);
    placed_ = 1;
    // Level by level: the compartments of one level (taken last in, first out) hand their
    // children to the other half, which holds the next level.
    u32 current = 1;
    // With 4 compartments and a branching draw that succeeds, 0 gets children 1 and 2. The next
    // level takes 2 first, as the last one in, so 3 becomes its child and 1 stays a leaf.
    while (placed_ < n) {
        const u32 other = current ^ 1u;
        while (stack_->Count(other)) stack_->Pop(other);
        while (stack_->Count(current) && placed_ < n) {
            const u8 q = stack_->Pop(current);
            const u8 a = u8(placed_++);
            SetFirstChild(c[q], a);
            SetParent(c[a], q);
            stack_->Push(other, a);
            // The draw is made only while a compartment is left, so the order of these two tests
            // decides how many numbers a tree takes from the generator.
            if (placed_ < n && branchingProbability_ >= random_->Uniform()) {
                const u8 b = u8(placed_++);
                SetSecondChild(c[q], b);
                SetParent(c[b], q);
                stack_->Push(other, b);
            }
        }
        current = other;
    }
}

bool IsValidCompartmentTree(const SCompartment* c, u32 count, const char** why) {
    const auto fail = [&](const char* text) {
        if (why) *why = text;
        return false;
    };
    if (count == 0) return true;
    if (count > kMaxCompartmentsPerNeuron) return fail("more than 255 compartments");
    if (ParentOf(c[0]) != kNoParentCompartment) return fail("the soma has a parent");
    for (u32 i = 0; i < count; ++i) {
        const u8 children[2] = {FirstChild(c[i]), SecondChild(c[i])};
        for (u8 child : children) {
            // 0 can stand for "no child" because compartment 0 is the root and is nobody's child.
            if (child == 0) continue;
            if (child >= count) return fail("a child index beyond the count");
            if (ParentOf(c[child]) != i) return fail("a child that does not name its parent");
            // Indices that rise strictly from parent to child rule out cycles.
            if (child <= i) return fail("a child with an index not above its parent's");
        }
        if (children[0] == 0 && children[1] != 0) return fail("a second child without a first");
        if (i == 0) continue;
        const u8 parent = ParentOf(c[i]);
        if (parent >= count || parent == i) return fail("a parent beyond the count or itself");
        if (FirstChild(c[parent]) != i && SecondChild(c[parent]) != i) return fail("a parent that does not name its child");
    }
    return true;
}
