// Fixture of the administration command tests: the Config fixture's indexer (temporary
// folders, index package, log, optional open engine), commands parsed from their text and
// handed to HandleAdmin as the indexer thread would, and compact views of the crawl queue
// and of the queue saved in Config.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "indexer/Indexer.h"
#include "indexer/IndexerAction.h"
#include "server/indexer/config/ConfigTestSupport.h"
#include "xml/XMLHelper.h"

namespace admin_test {

using config_test::ChildText;
using config_test::Custom;
using config_test::U16;
using config_test::U8;
using X = std::vector<std::string>;

// "S", "E" and "E(path)" for markers; "path:phase:flags" for location steps, with "+" when
// the step starts a new progress period.
inline X Steps(const std::deque<CrawlerQueueElem>& queue) {
  X items;
  for (const CrawlerQueueElem& step : queue) {
    switch (step.kind) {
      case CrawlerQueueElem::kStartMarker:
        items.push_back("S");
        break;
      case CrawlerQueueElem::kEndMarker:
        items.push_back(step.markerPath.empty() ? "E" : "E(" + U8(step.markerPath) + ")");
        break;
      default:
        items.push_back(U8(step.location.Path) + ":" + std::to_string(step.phase) + ":" +
                        std::to_string(step.pathFlags) + (step.resetProgress ? "+" : ""));
    }
  }
  return items;
}

class AdminFixture : public config_test::ConfigFixture {
 protected:
  void TearDown() override {
    mIndexer->mSettingsSnapshot.reset();
    mIndexer->mStatusSnapshot.reset();
    ConfigFixture::TearDown();
  }

  // Runs one command (its element's text) without a connection to answer, as a queued
  // administration action; the element is freed afterwards like the dispatch does.
  void Run(const std::string& commandText) {
    IndexerAction::Action action;
    action.kind = IndexerAction::kActionAdminCommand;
    action.priority = 0;
    action.node.reset(XMLHelper::LoadString(commandText));
    name.clear();
    continueFlag = false;
    mIndexer->HandleAdmin(action, name, continueFlag);
  }

  // "path:phase:flags" of each CrawlerQueueItem in Config; "<no Config>" without the file.
  X SavedQueue() {
    if (!KsFileExists(ConfigPath())) return {"<no Config>"};
    XMLTree root(LoadConfig());
    mxml_node_t* queue =
        XMLHelper::GetElement(XMLHelper::GetElement(root.get(), "IndexState"), "CrawlerQueue");
    X items;
    for (mxml_node_t* item = XMLHelper::GetFirstChildElement(queue); item;
         item = XMLHelper::GetNextSiblingElement(item)) {
      items.push_back(ChildText(XMLHelper::GetElement(item, "Location"), "Path") + ":" +
                      ChildText(item, "Phase") + ":" + ChildText(item, "PathFlags"));
    }
    return items;
  }

  // Replaces Config by a text no writer produces, so that a test sees whether it was
  // rewritten.
  void PlantConfigSentinel() { WriteConfig(kSentinel); }
  bool ConfigIsSentinel() const {
    return KsFileExists(ConfigPath()) && config_test::ReadText(ConfigPath()) == kSentinel;
  }

  static constexpr char kSentinel[] = "<untouched/>";
  std::string name;
  bool continueFlag = false;
};

}  // namespace admin_test
