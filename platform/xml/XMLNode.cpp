#include "xml/XMLNode.h"

#include <utility>

#include "xml/XMLHelper.h"

XMLNode::XMLNode(mxml_node_t* node, bool copy) { SetNode(node, copy); }

XMLNode::~XMLNode() { XMLHelper::FreeTree(mNode); }

XMLNode::XMLNode(const XMLNode& other) : mNode(other.GetNode(true)) {}

XMLNode& XMLNode::operator=(const XMLNode& other) {
  if (this != &other) SetNode(other.mNode, true);
  return *this;
}

XMLNode::XMLNode(XMLNode&& other) noexcept : mNode(std::exchange(other.mNode, nullptr)) {}

XMLNode& XMLNode::operator=(XMLNode&& other) noexcept {
  if (this != &other) {
    XMLHelper::FreeTree(mNode);
    mNode = std::exchange(other.mNode, nullptr);
  }
  return *this;
}

void XMLNode::SetNode(mxml_node_t* node, bool copy) {
  if (node == mNode) {
    return;  // already held; a copy of itself would change nothing
  }
  // Copy first: node may lie inside the tree about to be freed.
  mxml_node_t* kept =
      node && copy ? XMLHelper::DuplicateTree(node) : XMLHelper::DetachElement(node);
  XMLHelper::FreeTree(mNode);
  mNode = kept;
}

mxml_node_t* XMLNode::GetNode(bool copy) const {
  if (!mNode || !copy) return mNode;
  return XMLHelper::DuplicateTree(mNode);
}
