// The readers of the machine's file-sharing facts, on texts as the kernel and Samba's tools
// print them.
#include "runtime/FileSharing.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The fifth field is the mount point; type and source follow the lone "-". The number of fields
// before the dash varies, as "shared:1" may be absent, so the type cannot be found by counting
// from the left.
const char kMountInfo[] =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "30 22 0:40 / /mnt/win\\040share rw,relatime shared:5 - cifs //srv/My\\040Share rw,vers=3.1.1\n"
    "31 22 0:41 / /mnt/nfs rw,relatime - nfs4 srv.example:/export/home rw\n"
    "32 22 0:42 / /mnt/old rw - nfs oldsrv:export rw\n"
    "33 22 0:43 / /mnt/nfs rw - tmpfs tmpfs rw\n"
    "not a mount line\n";

TEST(FileSharingTest, MountsAreReadWithTheirEscapesAndTheTopOneHolds) {
  const std::vector<KsMount> mounts = KsParseMountInfo(kMountInfo);
  // The sixth line is no mount and is dropped. The indexes used below rely on this count.
  ASSERT_EQ(mounts.size(), 5u);
  EXPECT_EQ(mounts[1].mountPoint, "/mnt/win share");
  EXPECT_EQ(mounts[1].source, "//srv/My Share");
  struct Row {
    const char* path;
    const char* mountPoint;
    bool network;
    const char* url;
  };
  // The deepest mount point that matches whole path components holds the path, and the later of
  // two equal ones wins. "oldsrv:export" has no slash after the colon, so the URL gains one.
  const Row rows[] = {
      {"/home/anna", "/", false, ""},
      {"/mnt/win share/a/b", "/mnt/win share", true, "smb://srv/My Share"},
      {"/mnt/win sharex", "/", false, ""},    // a name that only begins like the mount point
      {"/mnt/nfs/x", "/mnt/nfs", false, ""},  // mounted over by the later tmpfs
      {"/mnt/old", "/mnt/old", true, "nfs://oldsrv/export"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const KsMount* mount = KsMountHolding(mounts, row.path);
    ASSERT_NE(mount, nullptr);
    EXPECT_EQ(mount->mountPoint, row.mountPoint);
    EXPECT_EQ(KsIsNetworkMount(*mount), row.network);
    EXPECT_EQ(KsNetworkMountURL(*mount), row.url);
  }
  // This mount is covered by the tmpfs, but its own entry still yields a URL.
  EXPECT_EQ(KsNetworkMountURL(mounts[2]), "nfs://srv.example/export/home");
  EXPECT_EQ(KsMountHolding({}, "/x"), nullptr);
}

TEST(FileSharingTest, SharesThatAreNotOneReachableFolderAreSkipped) {
  // Only Docs, Root and the last section remain. [global] and [homes] are dropped despite their
  // paths, as are printers under either spelling of the option, the unavailable share, the path
  // with a % variable and the section without a path.
  const std::string testparm =
      "# Global parameters\n[global]\n\tusershare max shares = 10\n\tpath = /global\n\n"
      "[Docs]\n\tpath = /srv/docs/\n\n"
      "[homes]\n\tpath = /home\n\n"
      "[printers]\n\tpath = /var/spool/samba\n\tprintable = Yes\n\n"
      "[print2]\n\tpath = /var/spool/x\n\tprint ok = yes\n\n"
      "[Off]\n\tavailable = No\n\tpath = /srv/off\n\n"
      "[Per user]\n\tpath = /srv/%U\n\n"
      "[No path]\n\tcomment = nothing\n\n"
      "[Root]\n\tpath = /\n\n"
      "[Ünïcode Name]\n\tpath = /srv/ü\n";
  const std::vector<KsSambaShare> shares = KsParseTestparmShares(testparm);
  std::vector<std::pair<std::string, std::string>> found;
  found.reserve(shares.size());
  for (const KsSambaShare& share : shares) found.emplace_back(share.name, share.path);
  // The trailing slash of "/srv/docs/" is cut, but the root keeps its only one.
  EXPECT_EQ(found, (std::vector<std::pair<std::string, std::string>>{
                       {"Docs", "/srv/docs"}, {"Root", "/"}, {"Ünïcode Name", "/srv/ü"}}));
  // The limit counts only inside [global] and only above zero: 10 allows, 0 refuses, and 5 in
  // section [s] is ignored.
  EXPECT_TRUE(KsTestparmAllowsUsershares(testparm));
  EXPECT_FALSE(KsTestparmAllowsUsershares("[global]\n\tusershare max shares = 0\n"));
  EXPECT_FALSE(
      KsTestparmAllowsUsershares("[global]\n\tworkgroup = X\n[s]\n\tusershare max shares = 5\n"));

  // This listing has no spaces around "=" and no indentation; the % rule and the cut slash apply
  // here as well.
  const std::vector<KsSambaShare> usershares = KsParseUsershareInfo(
      "[Über Uns]\npath=/tmp/shared/\ncomment=\nusershare_acl=S-1-1-0:R,\nguest_ok=n\n\n"
      "[odd]\npath=/srv/%S\n");
  ASSERT_EQ(usershares.size(), 1u);
  EXPECT_EQ(usershares[0].name, "Über Uns");
  EXPECT_EQ(usershares[0].path, "/tmp/shared");
}

}  // namespace
