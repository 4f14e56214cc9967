// XMLTreeHolder: owns one standalone XML tree (or document) until the scope ends or the
// tree is handed on, so that every way out of a function frees it.
//
// Threads: a plain value, used by one thread.
#pragma once

#include "xml/XMLHelper.h"

class XMLTreeHolder {
 public:
  explicit XMLTreeHolder(mxml_node_t* tree = nullptr) : mTree(tree) {}
  ~XMLTreeHolder() { XMLHelper::FreeTree(mTree); }
  XMLTreeHolder(const XMLTreeHolder&) = delete;
  XMLTreeHolder& operator=(const XMLTreeHolder&) = delete;

  mxml_node_t* Get() const { return mTree; }
  // For calls that fill a tree pointer; what the slot holds afterwards is owned.
  mxml_node_t*& Slot() { return mTree; }
  // Hands the tree on; the holder is empty afterwards.
  mxml_node_t* Release() {
    mxml_node_t* tree = mTree;
    mTree = nullptr;
    return tree;
  }
  void Reset(mxml_node_t* tree) {
    if (tree != mTree) XMLHelper::FreeTree(mTree);
    mTree = tree;
  }

 private:
  mxml_node_t* mTree;
};
