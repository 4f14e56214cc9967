// Helpers the indexer's test folders share: private folders for an Indexer to live in, and
// small views of XML trees.
#pragma once

#include <string>
#include <vector>

#include "platform/runtime/RuntimeTestSupport.h"
#include "runtime/FileServices.h"
#include "xml/XMLHelper.h"
#include "xml/XMLTreeHolder.h"

namespace indexer_test {

// Points HOME and the XDG folders into root (each made, owner-only), so that an Indexer
// built afterwards sees no user's or machine's settings, preferences or indexes.
inline void UsePrivateFolders(const ScopedTempDir& root, ScopedEnvironment& environment) {
  for (const char* folder : {"home", "config", "config-dirs", "data", "run"}) {
    KsCreateFolder(root / folder, 0700);
  }
  environment.Set("HOME", root / "home");
  environment.Set("XDG_CONFIG_HOME", root / "config");
  environment.Set("XDG_CONFIG_DIRS", root / "config-dirs");
  environment.Set("XDG_DATA_HOME", root / "data");
  environment.Set("XDG_RUNTIME_DIR", root / "run");
}

inline std::vector<std::string> ChildNames(mxml_node_t* parent) {
  std::vector<std::string> names;
  for (mxml_node_t* child = XMLHelper::GetFirstChildElement(parent); child;
       child = XMLHelper::GetNextSiblingElement(child)) {
    names.emplace_back(XMLHelper::GetElementName(child));
  }
  return names;
}

// The text of parent's child name; "<absent>" when there is no such child.
inline std::string ChildText(mxml_node_t* parent, const char* name) {
  std::string text;
  return XMLHelper::GetString(parent, name, text) ? text : std::string("<absent>");
}

}  // namespace indexer_test
