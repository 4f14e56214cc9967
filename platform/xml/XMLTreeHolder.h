// XMLTree: the owner of one standalone XML tree (or document). Every way out of a scope
// that holds one frees the tree; handing it on is a move. A function that makes a tree
// returns an XMLTree, a function that takes a tree over takes one by value, and a function
// that only reads or fills a tree takes the bare node.
//
// Threads: a plain value, used by one thread.
#pragma once

#include <memory>

#include "xml/XMLHelper.h"

struct XMLTreeFree {
  void operator()(mxml_node_t* tree) const { XMLHelper::FreeTree(tree); }
};

using XMLTree = std::unique_ptr<mxml_node_t, XMLTreeFree>;
