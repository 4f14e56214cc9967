// Elements, copies, ownership moves and white space cleanup.
#include <gtest/gtest.h>
#include <mxml.h>

#include <string>
#include <vector>

#include "XMLTestSupport.h"
#include "xml/XMLHelper.h"
#include "xml/XMLNode.h"

namespace {

using namespace XMLHelper;
using xmltest::ExpectXMLh;

// Names come back in document order and cover elements alone, since the two walking functions pass
// over text and comments. A parent without child elements gives an empty vector.
std::vector<std::string> ChildNames(mxml_node_t* parent) {
  std::vector<std::string> names;
  for (mxml_node_t* child = GetFirstChildElement(parent); child;
       child = GetNextSiblingElement(child)) {
    names.emplace_back(GetElementName(child));
  }
  return names;
}

// The null name makes GetString read the element itself. Its result is ignored: when it leaves the
// text alone, the marker "<absent>" comes back, which no test confuses with an empty value.
std::string ValueOf(mxml_node_t* element) {
  std::string text = "<absent>";
  GetString(element, nullptr, text);
  return text;
}

// Each test gets a freshly loaded tree that the fixture frees. A test may change the tree, but
// must not free mRoot, and must free whatever it detaches and doesn't hand back.
class XMLTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three A elements are direct children and a fourth sits inside C, with a comment and bare
    // text between siblings, so a walk that descends or counts other nodes gives a wrong list.
    mRoot = LoadString(
        "<Root><A>1</A><!-- note --><B>x</B>text<A>2</A><C><A>inner</A></C><A>3</A></Root>");
  }
  void TearDown() override { FreeTree(mRoot); }
  mxml_node_t* mRoot = nullptr;
};

TEST_F(XMLTree, WalkingSkipsTextCommentsAndOtherNames) {
  EXPECT_EQ(ChildNames(mRoot), (std::vector<std::string>{"A", "B", "A", "C", "A"}));
  std::vector<std::string> twins;
  // The A with "inner" must not turn up: it is a child of C, not a sibling of the others.
  for (mxml_node_t* a = GetElement(mRoot, "A"); a; a = GetNextTwinElement(a)) {
    twins.push_back(ValueOf(a));
  }
  EXPECT_EQ(twins, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(GetElement(mRoot, "Missing"), nullptr);
  EXPECT_EQ(GetElement(nullptr, "A"), nullptr);
  EXPECT_EQ(GetElementName(nullptr), "");
}

TEST_F(XMLTree, SetElementEmptiesTheExistingChildOrAppendsOne) {
  mxml_node_t* c = GetElement(mRoot, "C");
  // The same pointer comes back, so the existing C is emptied in place and keeps its position.
  EXPECT_EQ(SetElement(mRoot, "C"), c);
  EXPECT_EQ(GetFirstChildElement(c), nullptr);
  // An empty string and not "<absent>": the element is still there, only its content has gone.
  EXPECT_EQ(ValueOf(c), "");

  mxml_node_t* d = SetElement(mRoot, "D");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(ChildNames(mRoot).back(), "D");
  // Without a parent the new element belongs to no tree, so the test has to free it.
  mxml_node_t* alone = SetElement(nullptr, "Alone");
  EXPECT_EQ(GetElementName(alone), "Alone");
  FreeTree(alone);
}

TEST_F(XMLTree, DeleteRemovesTheFirstNamedChildOnly) {
  EXPECT_TRUE(Delete(mRoot, "A"));
  // The A holding "1" has gone, so the lookup now finds the next one, holding "2".
  EXPECT_EQ(ValueOf(GetElement(mRoot, "A")), "2");
  EXPECT_FALSE(Delete(mRoot, "Missing"));
  EXPECT_FALSE(Delete(nullptr, "A"));
  EXPECT_EQ(ChildNames(mRoot), (std::vector<std::string>{"B", "A", "C", "A"}));
}

TEST_F(XMLTree, DuplicateIsCompleteAndIndependent) {
  // The saved text serves as a fingerprint of the whole original: any later change to it through
  // the copy would show.
  const std::string before = SaveAllocString(mRoot);
  mxml_node_t* copy = DuplicateTree(GetElement(mRoot, "C"));
  // C has a parent in the original, but its copy is a root of its own and needs its own FreeTree.
  EXPECT_EQ(mxmlGetParent(copy), nullptr);
  EXPECT_EQ(ValueOf(GetElement(copy, "A")), "inner");

  SetString(copy, "A", "changed");
  AddElement(copy, "New");
  EXPECT_EQ(SaveAllocString(mRoot), before);
  FreeTree(copy);

  mxml_node_t* whole = DuplicateTree(mRoot);
  EXPECT_EQ(SaveAllocString(whole), before);
  FreeTree(whole);
  ExpectXMLh(kBadArgument, [] { DuplicateTree(nullptr); });
}

TEST(XMLTreeDepth, DeepTreesAreCopiedCleanedAndFreedWithoutRecursion) {
  // Deep enough to overflow a recursive walk on a default thread stack.
  constexpr int kDepth = 200000;
  mxml_node_t* root = AddElement(nullptr, "L");
  mxml_node_t* leaf = root;
  // Each new element becomes the parent of the next, giving one chain of kDepth + 1 elements.
  for (int i = 0; i < kDepth; ++i) leaf = AddElement(leaf, "L");
  SetString(leaf, nullptr, "bottom");
  mxml_node_t* copy = DuplicateTree(root);
  CleanupWhiteSpace(copy);
  mxml_node_t* bottom = copy;
  int depth = 0;
  // This counts steps from parent to child, not elements, so the result is kDepth although the
  // chain has one element more.
  while (GetFirstChildElement(bottom)) {
    bottom = GetFirstChildElement(bottom);
    ++depth;
  }
  EXPECT_EQ(depth, kDepth);
  EXPECT_EQ(ValueOf(bottom), "bottom");
  // Freeing is part of the check too: both chains are full depth.
  FreeTree(copy);
  FreeTree(root);
}

TEST_F(XMLTree, DetachAndAdoptMoveOwnership) {
  // Detaching hands the node to the caller; until a tree adopts it, nothing else would free it.
  mxml_node_t* c = DetachElement(GetElement(mRoot, "C"));
  EXPECT_EQ(mxmlGetParent(c), nullptr);
  EXPECT_EQ(ChildNames(mRoot), (std::vector<std::string>{"A", "B", "A", "A"}));

  mxml_node_t* other = AddElement(nullptr, "Other");
  AdoptElement(other, c);
  // Comparing pointers shows that the node itself was moved and not copied.
  EXPECT_EQ(GetElement(other, "C"), c);
  // Adopting a node that already has a parent moves it.
  AdoptElement(mRoot, c);
  EXPECT_EQ(GetElement(other, "C"), nullptr);
  // C was third among the named children before; adoption puts it at the end. It is mRoot's again,
  // so TearDown frees it.
  EXPECT_EQ(ChildNames(mRoot).back(), "C");

  // C is below mRoot here, so putting mRoot under C's own child would close a loop.
  ExpectXMLh(kBadArgument, [&] { AdoptElement(GetElement(c, "A"), mRoot); });
  ExpectXMLh(kBadArgument, [&] { AdoptElement(c, c); });
  // The refused call leaves other with the test, which still frees it.
  ExpectXMLh(kBadArgument, [&] { AdoptElement(nullptr, other); });
  FreeTree(other);
}

TEST(XMLTreeWhiteSpace, BlankTextBetweenElementsGoesValuesStay) {
  // Built with Mini-XML directly: the loader of this layer already removes such text.
  mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, "Root");
  mxmlNewOpaque(root, "\n  ");
  mxml_node_t* blankValue = mxmlNewElement(root, "Blank");
  // This blank text is the only content of its element, so it counts as a value and has to
  // survive.
  mxmlNewOpaque(blankValue, "   ");
  mxmlNewOpaque(root, "\n\t \r\n");
  mxml_node_t* inner = mxmlNewElement(root, "Inner");
  // Blank again, but beside the element Leaf, so it is mere spacing and has to go.
  mxmlNewOpaque(inner, " ");
  mxmlNewElement(inner, "Leaf");
  mxmlNewOpaque(inner, " kept ");
  mxmlNewOpaque(root, "\n");

  CleanupWhiteSpace(root);
  int rootChildren = 0;
  // The walk uses Mini-XML directly because this layer's own functions skip text and would hide a
  // blank node left behind.
  for (mxml_node_t* child = mxmlGetFirstChild(root); child; child = mxmlGetNextSibling(child)) {
    EXPECT_EQ(mxmlGetType(child), MXML_ELEMENT);
    ++rootChildren;
  }
  EXPECT_EQ(rootChildren, 2);
  EXPECT_EQ(ValueOf(blankValue), "   ");
  // Text with anything besides white space stays whole, its outer spaces included, even next to an
  // element.
  EXPECT_EQ(ValueOf(inner), " kept ");
  FreeTree(root);
}

TEST_F(XMLTree, NamesAndParentsAreChecked) {
  ExpectXMLh(kBadArgument, [&] { AddElement(mRoot, nullptr); });
  ExpectXMLh(kBadArgument, [&] { AddElement(mRoot, ""); });
  // The text node "text" between B and A is not an element.
  mxml_node_t* text = mxmlGetNextSibling(GetElement(mRoot, "B"));
  // The two checks below mean something only if this node really is text, so the test stops here
  // otherwise.
  ASSERT_EQ(mxmlGetType(text), MXML_OPAQUE);
  ExpectXMLh(kBadArgument, [&] { AddElement(text, "X"); });
  ExpectXMLh(kBadArgument, [&] { SetString(text, nullptr, "X"); });
}

TEST(XMLNodeOwner, CopiesAndTakesAsAsked) {
  mxml_node_t* original = AddString(nullptr, "V", "one");
  // With true the holder makes its own copy, so the change to original on the next line doesn't
  // reach it.
  XMLNode copying(original, true);
  SetString(original, nullptr, "two");
  EXPECT_EQ(ValueOf(copying.GetNode(false)), "one");

  XMLNode taking;
  // With false the holder takes the node itself, which is why original is never freed here.
  taking.SetNode(original, false);
  EXPECT_EQ(taking.GetNode(false), original);

  // A copy asked for with true belongs to the caller, while the pointer got with false stays the
  // holder's.
  mxml_node_t* lentCopy = taking.GetNode(true);
  EXPECT_NE(lentCopy, original);
  EXPECT_EQ(ValueOf(lentCopy), "two");
  FreeTree(lentCopy);

  XMLNode empty;
  EXPECT_EQ(empty.GetNode(false), nullptr);
  EXPECT_EQ(empty.GetNode(true), nullptr);
}

TEST(XMLNodeOwner, TakingAPartOfItsOwnTreeKeepsThatPart) {
  mxml_node_t* tree = LoadString("<R><Keep>k</Keep><Drop/></R>");
  XMLNode holder(tree, false);
  // The new node is part of the tree being replaced, so it has to be separated before the rest is
  // freed; otherwise the holder would keep a dangling pointer.
  holder.SetNode(GetElement(tree, "Keep"), false);
  EXPECT_EQ(GetElementName(holder.GetNode(false)), "Keep");
  EXPECT_EQ(ValueOf(holder.GetNode(false)), "k");
  // GetElement finds nothing and gives null, and setting null leaves the holder empty.
  holder.SetNode(GetElement(holder.GetNode(false), "Missing"), false);
  EXPECT_EQ(holder.GetNode(false), nullptr);
}

TEST(XMLNodeOwner, CopyAndMoveSemantics) {
  XMLNode a(AddString(nullptr, "V", "a"), false);
  XMLNode b(a);
  EXPECT_NE(b.GetNode(false), a.GetNode(false));
  SetString(b.GetNode(false), nullptr, "b");
  EXPECT_EQ(ValueOf(a.GetNode(false)), "a");

  // Remembered before the move, to show that the same node changes hands without being copied.
  mxml_node_t* held = a.GetNode(false);
  XMLNode moved(std::move(a));
  EXPECT_EQ(moved.GetNode(false), held);
  EXPECT_EQ(a.GetNode(false), nullptr);  // NOLINT(bugprone-use-after-move): documented empty

  b = moved;
  EXPECT_EQ(ValueOf(b.GetNode(false)), "a");
  // Self-assignment has to keep the tree; freeing the old one before copying would lose it.
  b = b;
  EXPECT_EQ(ValueOf(b.GetNode(false)), "a");
  moved = std::move(b);
  EXPECT_EQ(ValueOf(moved.GetNode(false)), "a");
  EXPECT_EQ(b.GetNode(false), nullptr);  // NOLINT(bugprone-use-after-move)
}

}  // namespace
