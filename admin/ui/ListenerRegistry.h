// ListenerRegistry: who waits for which command result. A window that starts a request
// registers itself for the pair (handle, tag) the request returned; the pump hands each
// finished result to the first live record of its pair and then takes that very record out
// (found again by its serial, since the listener may add or remove records meanwhile).
//
// Records hold QPointers: a listener destroyed without removing itself is never called, and
// its records go at the next delivery. The same pair and the same listener may be registered
// several times. Main thread only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

#include <QObject>
#include <QPointer>

#include "client/engine/KSClientEngine.h"

class CollectionResultListener {
 public:
  // ok: the engine's success flag of the result; read the data through the collection's
  // getters during the call.
  virtual void ListenCollection(KSCollectionRef collection, KSCommandTag tag, bool ok) = 0;

 protected:
  ~CollectionResultListener() = default;
};

class ServerResultListener {
 public:
  virtual void ListenServer(KSServerSettingsRef server, KSCommandTag tag) = 0;

 protected:
  ~ServerResultListener() = default;
};

template <class Handle, class Listener>
class ListenerRegistry {
 public:
  // T is a QObject that implements Listener.
  template <class T>
  void Add(T* listener, Handle handle, KSCommandTag tag) {
    static_assert(std::is_base_of_v<QObject, T> && std::is_base_of_v<Listener, T>);
    mRecords.push_back(Record{handle, tag, listener, listener, mNextSerial++});
  }

  // Takes out every record of this very object; the others keep their order.
  void Remove(const QObject* listener) {
    std::erase_if(mRecords, [&](const Record& record) { return record.object == listener; });
  }

  // Calls call(Listener&) on the first live record of the pair, then takes that record out;
  // false, and nothing called, when the pair has none (the result is then dropped). When the
  // call throws, the record stays.
  template <class Call>
  bool Deliver(Handle handle, KSCommandTag tag, Call&& call) {
    std::erase_if(mRecords, [](const Record& record) { return record.object.isNull(); });
    auto found = std::find_if(mRecords.begin(), mRecords.end(), [&](const Record& record) {
      return record.handle == handle && record.tag == tag;
    });
    if (found == mRecords.end()) return false;
    const uint64_t serial = found->serial;
    call(*found->listener);
    std::erase_if(mRecords, [&](const Record& record) { return record.serial == serial; });
    return true;
  }

  size_t Count() const { return mRecords.size(); }

 private:
  struct Record {
    Handle handle;
    KSCommandTag tag;
    QPointer<QObject> object;
    Listener* listener;
    uint64_t serial;
  };
  std::vector<Record> mRecords;
  uint64_t mNextSerial = 1;
};

using CollectionListenerRegistry = ListenerRegistry<KSCollectionRef, CollectionResultListener>;
using ServerListenerRegistry = ListenerRegistry<KSServerSettingsRef, ServerResultListener>;
