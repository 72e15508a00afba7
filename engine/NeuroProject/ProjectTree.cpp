/*
 * Builds and serves a tree of named nodes, held in one flat list that owns them and linked by
 * plain parent and child pointers. BuildProjectTree replaces the project's old tree and fills the
 * new one through two helpers that end in AddNode, where the locking happens. The exported
 * functions at the end read nodes without taking a lock, so they count on a tree that is finished
 * and not being replaced.
 */
#include "NeuroProject/ProjectTree.h"

#include "NeuroProject/NeuroProject.h"

#include <utility>

// The documented sizes hold with this platform's mutex, string and vector; the IDE does not rely
// on them (it reads through the accessors), but a change here should be a deliberate one.
static_assert(sizeof(std::mutex) == 40);
// The sum is three strings of 32 bytes, flags 8, parent 8, vector 24, mutex 40 and tree 8, which
// makes 184. The tree itself is 40 + 24 + 8 = 72.
static_assert(sizeof(SProjectTreeNode) == 184);
static_assert(sizeof(CProjectTree) == 72);

SProjectTreeNode::SProjectTreeNode(std::string nodeName, std::string nodeText, SProjectTreeNode* nodeParent,
                                   u64 nodeFlags, CProjectTree* owner)
    : name(std::move(nodeName)), text(std::move(nodeText)), flags(nodeFlags), parent(nodeParent), tree(owner) {}

// Drops the child pointers without deleting them, since each child is also in the tree's node list
// and would otherwise be freed twice. The guard ends with the body, before the mutex member is
// destroyed.
SProjectTreeNode::~SProjectTreeNode() {
    std::lock_guard<std::mutex> guard(lock);
    children.clear();
}

CProjectTree::CProjectTree() : root(nullptr) {
    root = new SProjectTreeNode("Root", "", nullptr, 0, this);
    nodes.push_back(root);
}

CProjectTree::~CProjectTree() {
    std::lock_guard<std::mutex> guard(lock);
    // Parents go before their children here, as the list is in creation order. That works because
    // a node's destructor follows neither its parent nor its child pointers.
    for (SProjectTreeNode*& node : nodes) {
        delete node;
        node = nullptr;
    }
    nodes.clear();
    root = nullptr;
}

SProjectTreeNode* CProjectTree::AddNode(std::string& name, std::string& text, SProjectTreeNode* parent, u64 flags) {
    std::lock_guard<std::mutex> guard(lock);
    // Only a node of this tree can be a parent; anything else hangs from the root.
    SProjectTreeNode* found = nullptr;
    if (parent) {
        // Compares pointers only, so a parent from elsewhere is never dereferenced. The search
        // runs from the newest node back, which finds a group just created at once.
        for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
            if (*it == parent) {
                found = *it;
                break;
            }
        }
    }
    if (!found) found = root;
    auto* node = new SProjectTreeNode(std::move(name), std::move(text), found, flags, this);
    // A moved-from string has an unspecified value, so clearing it is what makes the promised
    // empty strings certain.
    name.clear();
    text.clear();
    nodes.push_back(node);
    {
        // The tree lock is already held here; code that needs both must keep this order, tree
        // first and then node, or it can deadlock.
        std::lock_guard<std::mutex> parentGuard(found->lock);
        found->children.push_back(node);
    }
    return node;
}

void CProjectTree::Destroy(CProjectTree* tree, u32 flag) {
    if (!tree) return;
    if (flag & 1) {
        delete tree;
    } else {
        // Without bit 0 only the destructor runs and the memory stays with the caller.
        tree->~CProjectTree();
    }
}

std::string PathLeaf(const std::string& path) {
    // "C:\sim\a.xml" and "C:a.xml" both give "a.xml"; a path that ends in a separator gives an
    // empty string.
    const size_t separator = path.find_last_of("/\\:");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

namespace {

// Takes the strings by value because AddNode empties the ones it is given; literals and the
// project's own path members can then be passed unharmed.
SProjectTreeNode* AddTreeNode(CProjectTree* tree, std::string name, std::string text, SProjectTreeNode* parent,
                              u64 flags) {
    return tree->AddNode(name, text, parent, flags);
}

/// A file node under `parent`: its leaf as the name, its path as the text.
SProjectTreeNode* AddFileNode(CProjectTree* tree, const std::string& path, SProjectTreeNode* parent, u64 flags) {
    SProjectTreeNode* node = AddTreeNode(tree, PathLeaf(path), path, parent, flags);
    // Replaces the flags passed in, so every file node ends with 0x1000 | 0x2 | 0x1 = 0x1003.
    node->flags = ProjectTreeFileNode;
    return node;
}

}  // namespace

void CNeuroProject::BuildProjectTree() {
    // Node pointers and text taken from the earlier tree become invalid here.
    if (projectTree) CProjectTree::Destroy(projectTree, 1);
    projectTree = new CProjectTree();
    CProjectTree* tree = projectTree;

    const std::string project = params.ProjectPath;
    SProjectTreeNode* root = tree->root;
    root->flags = ProjectTreeRootOrFile;
    root->name = "Simulation";
    root->text = project;

    AddFileNode(tree, project, root, ProjectTreeGroup);
    SProjectTreeNode* anatomyGroup = AddTreeNode(tree, "Anatomy Properties", "", root, ProjectTreeGroup);
    AddFileNode(tree, params.AnatomyData, anatomyGroup, ProjectTreeFileNode);
    SProjectTreeNode* libraries = AddTreeNode(tree, "Neuron Libraries", "", root, ProjectTreeGroup);
    AddFileNode(tree, params.NeuronLibrary, libraries, ProjectTreeFileNode);
    AddFileNode(tree, params.BaseNeuronLibrary, libraries, ProjectTreeFileNode);
    // Without extended model files the group is left out rather than shown empty.
    if (!extendedModelFiles.empty()) {
        SProjectTreeNode* models = AddTreeNode(tree, "Extended Neuron Models", "", libraries, ProjectTreeGroup);
        for (const std::string& file : extendedModelFiles) AddFileNode(tree, file, models, 0);
    }
}

const SProjectTreeNode* ProjectTreeRoot(const CProjectTree* tree) { return tree ? tree->root : nullptr; }

u32 ProjectTreeChildCount(const SProjectTreeNode* node) { return node ? u32(node->children.size()) : 0; }

const SProjectTreeNode* ProjectTreeChild(const SProjectTreeNode* node, u32 index) {
    if (!node || index >= node->children.size()) return nullptr;
    return node->children[index];
}

const char* ProjectTreeNodeName(const SProjectTreeNode* node) { return node ? node->name.c_str() : ""; }

const char* ProjectTreeNodeText(const SProjectTreeNode* node) { return node ? node->text.c_str() : ""; }

u64 ProjectTreeNodeFlags(const SProjectTreeNode* node) { return node ? node->flags : 0; }

u8 NeuroProjectIsLoaded(const CNeuroProject* project) { return project && project->IsLoaded() ? 1 : 0; }

const CProjectTree* NeuroProjectTree(const CNeuroProject* project) {
    return project ? project->ProjectTree() : nullptr;
}
