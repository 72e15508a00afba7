// The project tree: node insertion, leaf names, and the tree a project builds from its paths.
#include "NeuroProject/NeuroProject.h"
#include "NeuroProject/ProjectTree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

/// The children's names of a node, in order.
std::vector<std::string> ChildNames(const SProjectTreeNode* node) {
    // Works through the exported accessors alone, as a caller outside the project would. A null
    // node has a child count of 0, so the loop is skipped and the list comes back empty. The names
    // are copied into strings, so the result does not depend on the tree staying alive.
    std::vector<std::string> names;
    for (u32 i = 0; i < ProjectTreeChildCount(node); ++i) names.push_back(ProjectTreeNodeName(ProjectTreeChild(node, i)));
    return names;
}

// The root is created with the tree and is itself an entry of nodes, so every node count in these
// tests is one higher than the number of added nodes.
TEST(ProjectTreeTest, NewTreeHasOnlyItsRoot) {
    CProjectTree tree;
    ASSERT_EQ(tree.nodes.size(), 1u);
    EXPECT_EQ(tree.nodes[0], tree.root);
    EXPECT_EQ(tree.root->name, "Root");
    EXPECT_EQ(tree.root->text, "");
    EXPECT_EQ(tree.root->flags, 0u);
    EXPECT_EQ(tree.root->parent, nullptr);
    EXPECT_EQ(tree.root->tree, &tree);
}

TEST(ProjectTreeTest, NodesHangFromTheirParentOrElseFromTheRoot) {
    // The second tree exists only to supply a parent that is a valid node but belongs elsewhere.
    CProjectTree tree, other;
    std::string name = "group", text = "";
    SProjectTreeNode* group = tree.AddNode(name, text, nullptr, ProjectTreeGroup);
    // The caller's strings are taken over.
    EXPECT_TRUE(name.empty());
    EXPECT_EQ(group->name, "group");

    // A parent counts only if it belongs to the tree that is being extended. Null and a foreign
    // node both fall back to this tree's own root, and the call still yields a node.
    const struct {
        const char* what;
        SProjectTreeNode* parent;
        SProjectTreeNode* expected;
    } cases[] = {
        {"null parent", nullptr, tree.root},
        {"node of the tree", group, group},
        {"node of another tree", other.root, tree.root},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // AddNode empties the strings it is given, so each round needs fresh ones. Sharing n and t
        // across rounds would pass empty text from the second case on.
        std::string n = c.what, t = "path";
        SProjectTreeNode* node = tree.AddNode(n, t, c.parent, ProjectTreeFileNode);
        EXPECT_EQ(node->parent, c.expected);
        EXPECT_EQ(node->tree, &tree);
        EXPECT_EQ(node->text, "path");
        // A new node goes to the end of its parent's children and to the end of the tree's flat
        // list, so both keep the order of insertion.
        EXPECT_EQ(c.expected->children.back(), node);
        EXPECT_EQ(tree.nodes.back(), node);
    }
    EXPECT_EQ(ChildNames(tree.root), (std::vector<std::string>{"group", "null parent", "node of another tree"}));
    EXPECT_EQ(ChildNames(group), (std::vector<std::string>{"node of the tree"}));
    // The root, the group and one node for each of the three cases make five. The foreign parent's
    // case is counted here because its node went into this tree.
    EXPECT_EQ(tree.nodes.size(), 5u);
}

TEST(ProjectTreeTest, LeafIsTheTextAfterTheLastSeparator) {
    // Backslash, slash and colon all separate, and the last one of any kind decides:
    // "mixed/dir\\x.xml" is cut at the backslash, not at the earlier slash. A path without a
    // separator is its own leaf, and one that ends in a separator has an empty leaf.
    const struct {
        const char* path;
        const char* leaf;
    } cases[] = {
        {"projects\\demo\\sim.xml", "sim.xml"}, {"a/b/c.xml", "c.xml"}, {"C:file.xml", "file.xml"},
        {"plain.xml", "plain.xml"},             {"mixed/dir\\x.xml", "x.xml"}, {"dir/", ""}, {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(PathLeaf(c.path), c.leaf) << c.path;
}

TEST(ProjectTreeTest, ProjectBuildsItsFileTree) {
    // The paths are only names here. The tree is built from the params, with no project load
    // before it, so they have to be filled in before BuildProjectTree.
    CNeuroProject project;
    snprintf(project.params.ProjectPath, sizeof project.params.ProjectPath, "%s", "projects\\demo\\sim.xml");
    snprintf(project.params.AnatomyData, sizeof project.params.AnatomyData, "%s", "anatomy/Anatomy.xml");
    snprintf(project.params.NeuronLibrary, sizeof project.params.NeuronLibrary, "%s", "lib/NeuronLibrary.xml");
    snprintf(project.params.BaseNeuronLibrary, sizeof project.params.BaseNeuronLibrary, "%s", "lib/Base.xml");
    project.BuildProjectTree();
    // Another program reaches the tree through the exported accessors alone.
    EXPECT_EQ(NeuroProjectTree(&project), project.ProjectTree());
    const SProjectTreeNode* root = ProjectTreeRoot(NeuroProjectTree(&project));
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(ProjectTreeNodeName(root), "Simulation");
    EXPECT_STREQ(ProjectTreeNodeText(root), "projects\\demo\\sim.xml");
    // The expected flags follow the kind of node: 1 for the root, 2 for a group heading and 0x1003
    // for a file leaf.
    EXPECT_EQ(ProjectTreeNodeFlags(root), 1u);
    // Without extended model files there is no group for them.
    ASSERT_EQ(ChildNames(root), (std::vector<std::string>{"sim.xml", "Anatomy Properties", "Neuron Libraries"}));
    const SProjectTreeNode* projectFile = ProjectTreeChild(root, 0);
    EXPECT_STREQ(ProjectTreeNodeText(projectFile), "projects\\demo\\sim.xml");
    EXPECT_EQ(ProjectTreeNodeFlags(projectFile), 0x1003u);
    const SProjectTreeNode* anatomy = ProjectTreeChild(root, 1);
    EXPECT_EQ(ProjectTreeNodeFlags(anatomy), 2u);
    // A group heading has a name but no path, while a file leaf shows the leaf name and keeps the
    // full path as its text.
    EXPECT_STREQ(ProjectTreeNodeText(anatomy), "");
    EXPECT_EQ(ChildNames(anatomy), (std::vector<std::string>{"Anatomy.xml"}));
    EXPECT_STREQ(ProjectTreeNodeText(ProjectTreeChild(anatomy, 0)), "anatomy/Anatomy.xml");
    const SProjectTreeNode* libraries = ProjectTreeChild(root, 2);
    EXPECT_EQ(ChildNames(libraries), (std::vector<std::string>{"NeuronLibrary.xml", "Base.xml"}));
    for (u32 i = 0; i < 2; ++i) EXPECT_EQ(ProjectTreeNodeFlags(ProjectTreeChild(libraries, i)), 0x1003u);

    // With model files: a group under the libraries, one file node per model in reading order.
    project.extendedModelFiles = {"models/A.xml", "models\\B.xml"};
    project.BuildProjectTree();
    // The root and the libraries are fetched again after the rebuild rather than reused from the
    // first tree. The exact child lists below also show that the second build starts over: the two
    // libraries appear once, not twice.
    root = ProjectTreeRoot(project.ProjectTree());
    EXPECT_STREQ(ProjectTreeNodeName(root), "Simulation");
    libraries = ProjectTreeChild(root, 2);
    ASSERT_EQ(ChildNames(libraries), (std::vector<std::string>{"NeuronLibrary.xml", "Base.xml", "Extended Neuron Models"}));
    const SProjectTreeNode* models = ProjectTreeChild(libraries, 2);
    EXPECT_EQ(ProjectTreeNodeFlags(models), 2u);
    EXPECT_EQ(ChildNames(models), (std::vector<std::string>{"A.xml", "B.xml"}));
    for (u32 i = 0; i < 2; ++i) EXPECT_EQ(ProjectTreeNodeFlags(ProjectTreeChild(models, i)), 0x1003u);
    // The text keeps the path as it was given, backslash included; only the node's name is cut
    // down to the leaf.
    EXPECT_STREQ(ProjectTreeNodeText(ProjectTreeChild(models, 1)), "models\\B.xml");

    // The reset removes the tree.
    project.Reset();
    EXPECT_EQ(project.ProjectTree(), nullptr);
}

TEST(ProjectTreeTest, AccessorsAnswerNullQuietly) {
    EXPECT_EQ(ProjectTreeRoot(nullptr), nullptr);
    EXPECT_EQ(ProjectTreeChildCount(nullptr), 0u);
    EXPECT_EQ(ProjectTreeChild(nullptr, 0), nullptr);
    EXPECT_STREQ(ProjectTreeNodeName(nullptr), "");
    EXPECT_STREQ(ProjectTreeNodeText(nullptr), "");
    EXPECT_EQ(ProjectTreeNodeFlags(nullptr), 0u);
    EXPECT_EQ(NeuroProjectTree(nullptr), nullptr);
    EXPECT_EQ(NeuroProjectIsLoaded(nullptr), 0);
    CProjectTree tree;
    // A fresh root has no children, so index 0 is already out of range and gives null rather than
    // an invalid read.
    EXPECT_EQ(ProjectTreeChild(tree.root, 0), nullptr);
}

}  // namespace
