// XMLNode: the owner of one standalone XML tree, for keeping a document in an object or a
// queue without tracking who frees it.
//
// Threads: a plain value; one thread uses an instance at a time. It frees the tree it
// holds; GetNode(false) lends the tree (valid until the next SetNode or the end of the
// XMLNode), GetNode(true) returns a copy that the caller owns.
#pragma once

typedef struct _mxml_node_s mxml_node_t;

class XMLNode {
 public:
  XMLNode() = default;
  // As SetNode(node, copy).
  XMLNode(mxml_node_t* node, bool copy);
  ~XMLNode();
  // Copies hold copies of the tree; a moved-from XMLNode is empty.
  XMLNode(const XMLNode& other);
  XMLNode& operator=(const XMLNode& other);
  XMLNode(XMLNode&& other) noexcept;
  XMLNode& operator=(XMLNode&& other) noexcept;

  // copy true keeps a copy of node; false takes node itself (out of its parent, if it has
  // one). The tree held before is freed; null empties the XMLNode.
  void SetNode(mxml_node_t* node, bool copy);
  // copy false: the tree itself, lent; true: a copy for the caller. Null when empty.
  mxml_node_t* GetNode(bool copy) const;

 private:
  mxml_node_t* mNode = nullptr;
};
