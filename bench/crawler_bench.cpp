// crawler_bench: a crawl over the real protocol from the real KSFileCrawler program against
// find on the same tree.
//
// The tree of crawl_walk_bench (default 100,000 files) is made once; then, with the cache
// warm, each side runs three times and the best time counts:
//   find   find DIR -printf '%p %s %T@\n' into a pipe: each entry's path, size and
//          modification time as one line
//   crawl  KSFileCrawler started with a parameters file and a result file, as an indexer
//          starts it; a probe reads its port from the result file, connects, greets, sends
//          one StartCrawling for DIR as a whole location (every type, invisible items too,
//          no pauses), and reads the reply messages until CrawlingDone: it frames each by
//          the size in its header line and counts the FileReference elements in the bytes,
//          without parsing XML. The time runs from the start of the program to CrawlingDone.
// find also prints the root, which a crawl of a whole location does not report: the counts
// must differ by exactly one, else the bench fails.
//
// usage: crawler_bench [--files N] [--dir DIR] [--crawler PATH]
//   --files N       regular files in the tree (default 100000)
//   --dir DIR       make the tree in DIR (created when missing, kept); without it the tree
//                   goes to a temporary folder that is removed at the end
//   --crawler PATH  the KSFileCrawler program (default: the one of this build)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "BenchTree.h"
#include "foundation/CrawlerProtocol.h"
#include "xml/XMLHelper.h"

#ifndef KS_CRAWLER_PROGRAM
#define KS_CRAWLER_PROGRAM ""
#endif

namespace {

using bench_tree::Clock;
namespace fs = std::filesystem;
namespace P = CrawlerProtocol;

// Every wait of the probe: a crawler that does not answer within it has failed.
constexpr int kWaitMilliseconds = 60000;

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

// The probe's end of the connection: bytes in, lines and exact counts out.
class Peer {
 public:
  explicit Peer(uint16_t port) {
    mSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mSocket < 0) Fail(std::string("socket: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(mSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      Fail(std::string("connect: ") + std::strerror(errno));
    }
  }
  ~Peer() { ::close(mSocket); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void Write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(mSocket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Fail(std::string("send: ") + std::strerror(errno));
      bytes.remove_prefix(size_t(n));
    }
  }

  std::string Line() {
    for (;;) {
      const size_t end = mBuffer.find('\n', mStart);
      if (end != std::string::npos) {
        std::string line = mBuffer.substr(mStart, end - mStart);
        mStart = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (mBuffer.size() - mStart > 256) Fail("a line longer than 256 bytes");
      Fill();
    }
  }

  // The next count bytes, as a view valid until the next call.
  std::string_view Bytes(size_t count) {
    while (mBuffer.size() - mStart < count) Fill();
    const std::string_view bytes(mBuffer.data() + mStart, count);
    mStart += count;
    return bytes;
  }

 private:
  void Fill() {
    if (mStart > 0 && mStart == mBuffer.size()) {
      mBuffer.clear();
      mStart = 0;
    } else if (mStart > (1u << 20)) {
      mBuffer.erase(0, mStart);
      mStart = 0;
    }
    pollfd ready{mSocket, POLLIN, 0};
    if (::poll(&ready, 1, kWaitMilliseconds) <= 0) Fail("no answer from the crawler in time");
    char chunk[1 << 16];
    const ssize_t n = ::recv(mSocket, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) Fail("the crawler closed the connection");
    mBuffer.append(chunk, size_t(n));
  }

  int mSocket = -1;
  std::string mBuffer;
  size_t mStart = 0;  // what of mBuffer is not yet taken
};

// One framed message: the header line (method 0 only: the crawler sends uncompressed) and
// exactly the bytes it announces.
std::string_view Message(Peer& peer) {
  const std::string header = peer.Line();
  unsigned method = 0;
  unsigned long long length = 0, decoded = 0;
  char rest = 0;
  if (std::sscanf(header.c_str(), "KSXML 1 %u %llu %llu%c", &method, &length, &decoded, &rest) !=
          3 ||
      method != 0 || length != decoded || length > XMLHelper::kMaxDocumentLength) {
    Fail("not a header line of an uncompressed message: " + header.substr(0, 80));
  }
  return peer.Bytes(size_t(length));
}

size_t Occurrences(std::string_view text, std::string_view word) {
  size_t count = 0;
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    ++count;
  }
  return count;
}

std::string StartCrawlingMessage(const fs::path& root) {
  std::string document;
  XMLHelper::XMLTextWriter writer(document);
  writer.Open(P::crawlerCommand);
  writer.Open(P::startCrawling);
  writer.AddString(P::startCrawlingPath, root.string());
  writer.AddInt(P::startCrawlingPathFlags, P::kPathFlagsFullLocation);
  writer.AddInt(P::startCrawlingFileTypeMask, -1);
  writer.AddBool(P::startCrawlingOnlyExtractable, false);
  writer.AddInt(P::startCrawlingIndexInvisibleFlags, P::kIndexInvisibleFlagsAll);
  writer.AddInt(P::startCrawlingPauseAfterNbItems, 0);
  writer.Close(P::startCrawling);
  writer.Close(P::crawlerCommand);
  return "KSXML 1 0 " + std::to_string(document.size()) + " " + std::to_string(document.size()) +
         "\n" + document;
}

// A started crawler, stopped and collected at the end whatever happened.
class Crawler {
 public:
  Crawler(const std::string& program, const fs::path& work) {
    mParams = (work / "params").string();
    mResult = (work / "result").string();
    std::ofstream(mParams) << "0\ncrawler_bench\n" << (work / "index").string() << "\n0\n";
    {
      // Emptied: the port an earlier run left there is not this crawler's.
      std::ofstream empty(mResult, std::ios::trunc);
    }
    fs::create_directories(work / "index");
    mPid = ::fork();
    if (mPid < 0) Fail(std::string("fork: ") + std::strerror(errno));
    if (mPid == 0) {
      ::execl(program.c_str(), program.c_str(), mParams.c_str(), mResult.c_str(), nullptr);
      std::_Exit(127);
    }
  }
  ~Crawler() {
    if (mPid <= 0) return;
    // It ends with the connection; one that does not is stopped.
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(mPid, nullptr, WNOHANG) == mPid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(mPid, SIGKILL);
    ::waitpid(mPid, nullptr, 0);
  }
  Crawler(const Crawler&) = delete;
  Crawler& operator=(const Crawler&) = delete;

  // The port from the result file: two bytes in this machine's order.
  uint16_t Port() {
    const Clock::time_point start = Clock::now();
    for (;;) {
      std::ifstream in(mResult, std::ios::binary);
      unsigned char bytes[2];
      if (in.read(reinterpret_cast<char*>(bytes), 2)) {
        uint16_t port = 0;
        std::memcpy(&port, bytes, 2);
        if (port != 0) return port;
      }
      if (::waitpid(mPid, nullptr, WNOHANG) == mPid) {
        mPid = 0;
        Fail("the crawler ended before it gave its port");
      }
      if (Clock::now() - start > std::chrono::milliseconds(kWaitMilliseconds)) {
        Fail("the crawler gave no port in time");
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

 private:
  std::string mParams, mResult;
  pid_t mPid = -1;
};

// One crawl of root: the FileReference elements received, and the time they took.
long RunCrawl(const std::string& program, const fs::path& root, const fs::path& work,
              double& seconds) {
  const Clock::time_point start = Clock::now();
  Crawler crawler(program, work);
  Peer peer(crawler.Port());
  peer.Write(std::string(P::greating) + "\n");
  if (peer.Line() != P::greatingAnswer) Fail("the crawler did not answer the greeting");
  if (peer.Line() != P::currentVersion) Fail("the crawler speaks another version");
  peer.Write(StartCrawlingMessage(root));
  long items = 0;
  const std::string reference = std::string("<") + P::fileRef + ">";
  const std::string done = std::string("<") + P::crawlingDone + " />";
  for (;;) {
    const std::string_view document = Message(peer);
    items += long(Occurrences(document, reference));
    if (document.find(done) != std::string_view::npos) break;
  }
  seconds = bench_tree::Seconds(Clock::now() - start);
  return items;
}

}  // namespace

int main(int argc, char** argv) {
  long files = 100000;
  std::string dir;
  std::string program = KS_CRAWLER_PROGRAM;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--files") == 0 && i + 1 < argc) {
      files = std::atol(argv[++i]);
    } else if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      dir = argv[++i];
    } else if (std::strcmp(argv[i], "--crawler") == 0 && i + 1 < argc) {
      program = argv[++i];
    } else {
      std::fprintf(stderr, "usage: crawler_bench [--files N] [--dir DIR] [--crawler PATH]\n");
      return 2;
    }
  }
  if (files <= 0 || program.empty()) {
    std::fprintf(stderr, "crawler_bench: --files must be positive and the crawler known\n");
    return 2;
  }
  try {
    const bench_tree::WorkRoot root(dir, "crawler_bench");
    const fs::path tree = root.Path() / "tree";
    const fs::path work = root.Path() / "work";
    fs::create_directories(work);
    if (!fs::exists(tree)) bench_tree::MakeTree(tree, files, 100);

    // Time and processor time (user and system, of find with its shell and wc, and of the
    // crawler process with its read-ahead threads), each the best of three.
    double findBest = 1e30, crawlBest = 1e30, findCpu = 1e30, crawlCpu = 1e30, seconds = 0;
    long findCount = 0, crawlCount = 0;
    bench_tree::RunFind(tree, seconds);  // warms the cache for both sides
    for (int round = 0; round < 3; ++round) {
      double cpu = bench_tree::ChildrenCpuSeconds();
      findCount = bench_tree::RunFind(tree, seconds);
      findBest = std::min(findBest, seconds);
      findCpu = std::min(findCpu, bench_tree::ChildrenCpuSeconds() - cpu);
      cpu = bench_tree::ChildrenCpuSeconds();
      crawlCount = RunCrawl(program, tree, work, seconds);  // the crawler collected
      crawlBest = std::min(crawlBest, seconds);
      crawlCpu = std::min(crawlCpu, bench_tree::ChildrenCpuSeconds() - cpu);
    }
    std::printf("tree: %ld files under %s\n", files, tree.c_str());
    std::printf("%-6s %10s %12s %12s\n", "side", "entries", "best of 3 s", "cpu s");
    std::printf("%-6s %10ld %12.3f %12.3f\n", "find", findCount, findBest, findCpu);
    std::printf("%-6s %10ld %12.3f %12.3f\n", "crawl", crawlCount, crawlBest, crawlCpu);
    std::printf("crawl / find: %.2f (time), %.2f (processor time)\n", crawlBest / findBest,
                crawlCpu / findCpu);
    return findCount == crawlCount + 1 ? 0 : 1;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "crawler_bench: %s\n", failure.what());
    return 1;
  }
}
