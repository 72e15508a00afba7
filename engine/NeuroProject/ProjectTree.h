#pragma once
// The project tree: a small named hierarchy of the project's files (the project file, the anatomy
// file, the neuron library, the base neuron library and the extended neuron model files) that the
// desktop IDE shows after a project has loaded. The engine only builds it.
//
// The IDE walks the tree in the engine's memory. The records keep their fields in the documented
// order, but the sizes of the lock and string members are the ones of this platform's library,
// so readers go through the accessor functions below, never through byte offsets.
#include "varnel/VarnelTypes.h"

#include <mutex>
#include <string>
#include <vector>

class CProjectTree;
class CNeuroProject;

/// Flag bits of a tree node.
enum ProjectTreeFlags : u64 {
    ProjectTreeRootOrFile = 0x1,  ///< the root and file nodes
    ProjectTreeGroup = 0x2,       ///< a group (folder icon)
    ProjectTreeFile = 0x1000,     ///< a file (file icon, opened on double-click)
    /// What a file node carries: the file icon wins over the group bit in the viewer.
    ProjectTreeFileNode = ProjectTreeFile | ProjectTreeGroup | ProjectTreeRootOrFile,
};

/// One node of the tree. The tree owns every node; `children` only refers to them.
struct SProjectTreeNode {
    std::string name;                         ///< the item text shown
    std::string text;                         ///< a file node's path as the project writes it; "" for groups
    std::string spare;                        ///< always empty
    u64 flags;                                ///< ProjectTreeFlags
    SProjectTreeNode* parent;                 ///< null for the root
    std::vector<SProjectTreeNode*> children;  ///< in insertion order
    std::mutex lock;                          ///< the node's own lock
    CProjectTree* tree;                       ///< the owning tree

    SProjectTreeNode(std::string nodeName, std::string nodeText, SProjectTreeNode* nodeParent, u64 nodeFlags,
                     CProjectTree* owner);
    SProjectTreeNode(const SProjectTreeNode&) = delete;
    SProjectTreeNode& operator=(const SProjectTreeNode&) = delete;
    /// Forgets the children (the tree deletes them) and frees the strings.
    ~SProjectTreeNode();
};

class CProjectTree {
public:
    /// Creates the root: name "Root", empty text, no parent, flags 0.
    CProjectTree();
    CProjectTree(const CProjectTree&) = delete;
    CProjectTree& operator=(const CProjectTree&) = delete;
    /// Deletes every node under the tree lock.
    ~CProjectTree();

    /// Adds a node under `parent` (the root when `parent` is null or not a node of this tree),
    /// taking over the caller's strings, which are left empty. Returns the new node.
    SProjectTreeNode* AddNode(std::string& name, std::string& text, SProjectTreeNode* parent, u64 flags);
    /// Runs the destructor, then frees the object when bit 0 of `flag` is set.
    static void Destroy(CProjectTree* tree, u32 flag);

    std::mutex lock;                         ///< guards the node list
    std::vector<SProjectTreeNode*> nodes;    ///< every node, root first, in creation order
    SProjectTreeNode* root;                  ///< the root node
};

/// The last path component: the text after the last '/', '\\' or drive ':'.
std::string PathLeaf(const std::string& path);

// ---- Reading the tree from outside the engine ----------------------------------------------
// Exported for the IDE, which reads the tree in place after the project has loaded.

/// The root of a tree, or null.
extern "C" VARNEL_API const SProjectTreeNode* ProjectTreeRoot(const CProjectTree* tree);
/// Number of children of a node (0 for null).
extern "C" VARNEL_API u32 ProjectTreeChildCount(const SProjectTreeNode* node);
/// Child `index` of a node, or null when there is none.
extern "C" VARNEL_API const SProjectTreeNode* ProjectTreeChild(const SProjectTreeNode* node, u32 index);
/// The item text, zero-terminated ("" for null).
extern "C" VARNEL_API const char* ProjectTreeNodeName(const SProjectTreeNode* node);
/// A file node's path, zero-terminated ("" for a group or null).
extern "C" VARNEL_API const char* ProjectTreeNodeText(const SProjectTreeNode* node);
/// The node's flags (0 for null).
extern "C" VARNEL_API u64 ProjectTreeNodeFlags(const SProjectTreeNode* node);
/// Whether a project object holds a loaded project: 1 or 0 (0 for null). The IDE asks this after
/// ProjectLoaded, before it takes the tree.
extern "C" VARNEL_API u8 NeuroProjectIsLoaded(const CNeuroProject* project);
/// The tree of a project object's last successful load, or null. Valid until the next load or reset.
extern "C" VARNEL_API const CProjectTree* NeuroProjectTree(const CNeuroProject* project);
