// The sender thread on its own: a receiver that is built but never started lends it its
// reply pipe, compression method, slot, mutex and semaphore, over a loopback pair.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "indexer/Indexer.h"
#include "indexer/query/QueryReceiver.h"
#include "indexer/query/QuerySender.h"
#include "platform/net/NetTestSupport.h"
#include "platform/runtime/RuntimeTestSupport.h"
#include "runtime/CLogFile.h"
#include "runtime/FileServices.h"
#include "server/indexer/IndexerTestSupport.h"
#include "threads/CMutex.h"
#include "threads/CSemaphore.h"
#include "xml/CDataCompressor.h"
#include "xml/XMLHelper.h"
#include "xml/XMLTreeHolder.h"

namespace {

namespace X = XMLHelper;

// A reply of about size bytes of repetitive text, so that every method shrinks it.
XMLTree Reply(const std::string& name, size_t size) {
  XMLTree document(X::AddElement(nullptr, "KestrunQueryResult"));
  mxml_node_t* element = X::AddElement(document.get(), name.c_str());
  std::string text;
  while (text.size() < size) text += "a line of the reply that repeats. ";
  X::AddString(element, "Text", text);
  return document;
}

class ResultSender : public ::testing::Test {
 protected:
  ResultSender() {
    indexer_test::UsePrivateFolders(mTemp, mEnvironment);
    mIndexer = std::make_unique<Indexer>("/x/KSServerFileIndexer", std::vector<std::string>{});
    mLog.Open(mTemp / "indexer.log", 0);
    mLog.SetCategory(0xC5);
    mIndexer->SetLog(&mLog);
    mReceiver =
        new KestrunCommandReceiver(nullptr, nullptr, mIndexer.get(), mPair.server.release());
  }
  ~ResultSender() override {
    delete mReceiver;  // never started, so ours; frees what is left in its pipe
    mIndexer->SetLog(nullptr);
  }

  void Put(XMLTree reply) { mReceiver->GetResultPipe()->Put(std::move(reply)); }

  // Runs a sender over the receiver's pipe until it has taken the end marker.
  void RunSender() {
    auto* sender = new KestrunResultSender(&mSlot, &mMutex, &mEnded, mIndexer.get(), mReceiver,
                                           mReceiver->GetConnection());
    EXPECT_EQ(mSlot, sender);
    sender->Start();
    mEnded.Wait();
    EXPECT_EQ(mSlot, nullptr);
  }

  XMLTree ClientReceive(std::string& header, int seconds = 10) {
    mPair.client->ReadLine(header, seconds, X::kMaxHeaderLineLength);
    return XMLTree(X::ReceiveXMLFromConnection(mPair.client.get(), seconds, header, &mCompressor));
  }

  std::string LogText() const { return KsReadFile(mTemp / "indexer.log"); }

  ScopedTempDir mTemp;
  ScopedEnvironment mEnvironment;
  CLogFile mLog;
  std::unique_ptr<Indexer> mIndexer;
  nettest::ConnectedPair mPair = nettest::Connect();
  KestrunCommandReceiver* mReceiver = nullptr;
  KestrunResultSender* mSlot = nullptr;
  CMutex mMutex;
  CSemaphore mEnded;
  CDataCompressor mCompressor;
};

TEST_F(ResultSender, SendsInOrderWithTheMethodOfTheMomentAndStopsAtTheEndMarker) {
  // The first reply is put while the connection sends uncompressed, and taken; its write
  // waits for the mutex the receiver holds while it switches a connection to TLS.
  KestrunResultSender* sender = nullptr;
  {
    StMutexLocker receiverWrites(&mMutex);
    sender = new KestrunResultSender(&mSlot, &mMutex, &mEnded, mIndexer.get(), mReceiver,
                                     mReceiver->GetConnection());
    sender->Start();
    Put(Reply("First", 4000));
    CThread::Sleep(0.2);
    // Then the client asks for zstd.
    XMLTree request(X::AddElement(nullptr, "EnableCompression"));
    X::AddString(request.get(), "Method", "zstd");
    mReceiver->ProcessXMLCommand(request.get());
    Put(Reply("Second", 4000));
    Put(nullptr);
    Put(Reply("AfterTheEnd", 100));
  }
  mEnded.Wait();
  EXPECT_EQ(mSlot, nullptr);

  for (const char* name : {"First", "Second"}) {
    SCOPED_TRACE(name);
    std::string header;
    XMLTree reply = ClientReceive(header);
    EXPECT_EQ(header.rfind("KSXML 1 2 ", 0), 0u) << header;
    ASSERT_NE(X::GetElement(reply.get(), name), nullptr);
  }
  // Nothing behind the end marker was sent; it stays for the receiver to free.
  EXPECT_TRUE(nettest::Thrown([&] {
                std::string line;
                mPair.client->ReadLine(line, 1, 100);
              }).FirstIs(nettest::kNetC, 3));
  KestrunReplyQueue::Entry left;
  ASSERT_TRUE(mReceiver->GetResultPipe()->TimedGet(left, 0));
  ASSERT_NE(left, nullptr);
  EXPECT_NE(left->find("<AfterTheEnd>"), std::string::npos);
  EXPECT_NE(LogText().find("result sender thread"), std::string::npos);
}

TEST_F(ResultSender, ABrokenConnectionIsClosedAndItsRepliesDroppedWithoutAnException) {
  // Far more than the socket buffers hold: some send must meet the closed peer.
  mPair.client->Close();
  for (int i = 0; i < 6; ++i) Put(Reply("Big", 4 << 20));
  Put(nullptr);
  RunSender();

  std::unique_ptr<std::exception> failure;
  EXPECT_FALSE(mIndexer->mExceptionQueue.TimedGet(&failure, 0));
  // Everything up to the end marker was taken, and reported once.
  KestrunReplyQueue::Entry left;
  EXPECT_FALSE(mReceiver->GetResultPipe()->TimedGet(left, 0));
  const std::string log = LogText();
  size_t reports = 0;
  for (size_t at = log.find("could not send a reply"); at != std::string::npos;
       at = log.find("could not send a reply", at + 1)) {
    ++reports;
  }
  EXPECT_EQ(reports, 1u);
  // The sender closed the connection, so the receiver's read would end too.
  EXPECT_TRUE(nettest::Thrown([&] {
                std::string line;
                mReceiver->GetConnection()->ReadLine(line, 1, 100);
              }).FirstIs(nettest::kNetC, 7));
}

}  // namespace
