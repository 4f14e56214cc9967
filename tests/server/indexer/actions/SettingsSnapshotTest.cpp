// The settings snapshot: published from the live settings, copied for connections with
// or without the archive password, and replaced by the settings a SetSettings brings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ActionsTestSupport.h"
#include "indexer/IndexSettingsXML.h"

namespace {

using namespace actions_test;

// Checks the three steps of the settings snapshot: PrepareGetSettings publishes the live
// mSettings, ReplaceSettingsNodeByCopy puts a client's settings in their place, and
// CopySettingsNode hands out a tree that the caller owns. Changes to mSettings stay invisible
// until the next publishing. The password is removed while an insecure copy is made, so the
// snapshot itself keeps it. The checks look for this text anywhere in an element name, which finds
// either stored form.
constexpr char kPassword[] = "ArchiveActionPassword";  // both stored forms start so

class SettingsSnapshot : public IndexerFixture<PlainIndexer> {
 protected:
  // Fills the live settings but publishes nothing, so each test decides when the first snapshot
  // exists.
  SettingsSnapshot() {
    indexer.mSettings.ArchivePath = u"/Volumes/Backup";
    indexer.mSettings.ArchiveAction = 1001;
    indexer.mSettings.ArchiveActionServer = "ftp.example.com";
    indexer.mSettings.ArchiveActionUsername = "ann";
    indexer.mSettings.ArchiveActionPassword = "s3cret";
  }

  static std::string Text(mxml_node_t* node) { return XMLHelper::SaveAllocString(node); }

  // A SetSettings command as a client sends it, carrying settings and a tag.
  static mxml_node_t* SetSettingsCommand(const IndexSettings& settings) {
    mxml_node_t* command = XMLHelper::AddElement(nullptr, "SetSettings");
    // The tag stands beside the settings and before them, so the replacing code has to look for
    // the settings element by name, and the test can see whether the tag got into the snapshot.
    XMLHelper::AddInt(command, "Tag", 12);
    // The command takes over the exported tree; release() gives up the first owner so that it is
    // not freed twice. The caller in turn owns the command returned here.
    XMLHelper::AdoptElement(command, IndexSettingsXML::ExportSettings(settings, false).release());
    return command;
  }
};

TEST_F(SettingsSnapshot, BeforeAnySnapshotACopyIsEmptySettings) {
  // Both kinds of copy must give an element without children, not null, so a connection that asks
  // early still gets a well-formed answer.
  for (bool secure : {true, false}) {
    XMLTree copy(indexer.CopySettingsNode(secure));
    EXPECT_EQ(XMLHelper::GetElementName(copy.get()), "IndexSettings");
    EXPECT_TRUE(ChildNames(copy.get()).empty());
  }
}

TEST_F(SettingsSnapshot, OnlyASecureCopyCarriesTheArchivePassword) {
  indexer.PrepareGetSettings();
  struct CopyCase {
    bool secure;
    bool password;
  };
  // The insecure copy is made last, so the check after the loop looks at a snapshot that has
  // already served one.
  for (const CopyCase& c : {CopyCase{true, true}, CopyCase{false, false}}) {
    SCOPED_TRACE(c.secure ? "secure" : "insecure");
    XMLTree copy(indexer.CopySettingsNode(c.secure));
    EXPECT_EQ(XMLHelper::GetElementName(copy.get()), "IndexSettings");
    EXPECT_EQ(HasElementNamed(copy.get(), kPassword), c.password) << Text(copy.get());
    // The rest of the archive settings go either way.
    mxml_node_t* archive = XMLHelper::GetElement(copy.get(), "Archive");
    std::string server;
    EXPECT_TRUE(XMLHelper::GetString(archive, "ArchiveActionServer", server)) << Text(copy.get());
    EXPECT_EQ(server, "ftp.example.com");
  }
  // An insecure copy is cut from a copy: the snapshot keeps the password.
  XMLTree secureAgain(indexer.CopySettingsNode(true));
  EXPECT_TRUE(HasElementNamed(secureAgain.get(), kPassword));
  EXPECT_FALSE(indexer.mSettings.ArchiveActionPassword.empty());
}

TEST_F(SettingsSnapshot, TheSnapshotChangesOnlyWhenPublished) {
  indexer.PrepareGetSettings();
  // The new name ends in .org for a reason: "sftp.example.com" would contain "ftp.example.com",
  // and the search for the old name could then not tell the two apart.
  indexer.mSettings.ArchiveActionServer = "sftp.example.org";
  XMLTree before(indexer.CopySettingsNode(true));
  EXPECT_NE(Text(before.get()).find("ftp.example.com"), std::string::npos);
  EXPECT_EQ(Text(before.get()).find("sftp.example.org"), std::string::npos);

  indexer.PrepareGetSettings();
  XMLTree after(indexer.CopySettingsNode(true));
  EXPECT_NE(Text(after.get()).find("sftp.example.org"), std::string::npos);
}

TEST_F(SettingsSnapshot, ASetSettingsCommandReplacesTheSnapshotWithItsSettings) {
  indexer.PrepareGetSettings();
  // Starts as a copy of the live settings, password included, so only the server name tells the
  // old snapshot from the new.
  IndexSettings incoming = indexer.mSettings;
  incoming.ArchiveActionServer = "new.example.net";

  struct ReplaceCase {
    const char* title;
    bool withSettings;   // a command that carries settings
    bool bare;           // the settings element itself rather than the command
    std::string server;  // what the snapshot then says
  };
  const std::vector<ReplaceCase> cases = {
      {"a command without settings changes nothing", false, false, "ftp.example.com"},
      {"a command with settings", true, false, "new.example.net"},
      {"a settings element", true, true, "new.example.net"},
  };
  for (const ReplaceCase& c : cases) {
    SCOPED_TRACE(c.title);
    // Publishes the live settings again, so that a case does not start from the replacement made
    // by the one before it.
    indexer.PrepareGetSettings();
    XMLTree command(c.withSettings ? SetSettingsCommand(incoming)
                                   : XMLHelper::AddElement(nullptr, "SetSettings"));
    mxml_node_t* given =
        c.bare ? XMLHelper::GetElement(command.get(), "IndexSettings") : command.get();
    indexer.ReplaceSettingsNodeByCopy(given);
    // In the bare case this also frees the element that given points to, so given must not be used
    // from here on.
    XMLHelper::FreeTree(XMLHelper::DetachElement(
        XMLHelper::GetElement(command.get(), "IndexSettings")));  // the copy stands alone

    // A snapshot that came from a client must follow the same password rule as a published one.
    // The server name starts empty, so a missing archive element fails the comparison.
    for (bool secure : {true, false}) {
      SCOPED_TRACE(secure ? "secure" : "insecure");
      XMLTree copy(indexer.CopySettingsNode(secure));
      EXPECT_EQ(XMLHelper::GetElementName(copy.get()), "IndexSettings");
      EXPECT_EQ(XMLHelper::GetElement(copy.get(), "Tag"), nullptr);
      std::string server;
      XMLHelper::GetString(XMLHelper::GetElement(copy.get(), "Archive"), "ArchiveActionServer",
                           server);
      EXPECT_EQ(server, c.server);
      EXPECT_EQ(HasElementNamed(copy.get(), kPassword), secure) << Text(copy.get());
    }
  }
  // A null element must leave the snapshot alone: it still holds what the last case put there.
  indexer.ReplaceSettingsNodeByCopy(nullptr);
  XMLTree unchanged(indexer.CopySettingsNode(true));
  EXPECT_NE(Text(unchanged.get()).find("new.example.net"), std::string::npos);
}

}  // namespace
