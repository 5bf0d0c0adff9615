// The connections of one MQ binding in this process behind their MQHCONN
// handles, and the one each thread made with MQCONN: a second MQCONN on that
// thread to the same queue manager answers MQRC_ALREADY_CONNECTED with the
// same handle. The server and the client binding each keep their own.
#pragma once

#include <pthread.h>

#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/mq/mqi.h"

namespace guard::mq {

// `Conn` has a `qmgr` member: the name of the queue manager it reached.
template <typename Conn>
class ConnectionRegistry {
 public:
  static ConnectionRegistry& Instance() {
    static ConnectionRegistry* registry = new ConnectionRegistry;  // outlives every thread that may still call
    return *registry;
  }

  MQHCONN Add(std::shared_ptr<Conn> conn, bool thread_owned) {
    InstallForkHandler();
    std::lock_guard lock(mutex_);
    MQHCONN h = next_++;
    connections_.emplace(h, std::move(conn));
    if (thread_owned) thread_connection_ = h;
    return h;
  }

  std::shared_ptr<Conn> Find(MQHCONN hconn) {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(hconn);
    return it == connections_.end() ? nullptr : it->second;
  }

  // The connection leaves the registry; the caller releases it.
  std::shared_ptr<Conn> Remove(MQHCONN hconn) {
    std::shared_ptr<Conn> conn;
    {
      std::lock_guard lock(mutex_);
      auto it = connections_.find(hconn);
      if (it == connections_.end()) return nullptr;
      conn = std::move(it->second);
      connections_.erase(it);
    }
    if (thread_connection_ == hconn) thread_connection_ = 0;
    return conn;
  }

  // MQCONN on a thread that has a connection: MQRC_ALREADY_CONNECTED with
  // its handle for the same queue manager (or none named), else
  // MQRC_ANOTHER_Q_MGR_CONNECTED; MQRC_NONE when the thread has none.
  MQLONG ThreadConnection(std::string_view name, MQHCONN& hconn) {
    if (thread_connection_ == 0) return MQRC_NONE;
    auto current = Find(thread_connection_);
    if (current == nullptr) {
      thread_connection_ = 0;
      return MQRC_NONE;
    }
    if (!name.empty() && name != current->qmgr) return MQRC_ANOTHER_Q_MGR_CONNECTED;
    hconn = thread_connection_;
    return MQRC_ALREADY_CONNECTED;
  }

 private:
  ConnectionRegistry() = default;

  // A forked child must not touch its parent's connections: they are set
  // aside (kept reachable, never used) and the child starts empty.
  static void ForgetInChild() {
    ConnectionRegistry& r = Instance();
    new (&r.mutex_) std::mutex;
    for (auto& [h, conn] : r.connections_) r.abandoned_.push_back(conn);
    r.connections_.clear();
    thread_connection_ = 0;
  }

  static void InstallForkHandler() {
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(nullptr, nullptr, ForgetInChild); });
  }

  std::mutex mutex_;
  std::unordered_map<MQHCONN, std::shared_ptr<Conn>> connections_;
  std::vector<std::shared_ptr<Conn>> abandoned_;
  MQHCONN next_ = 1;
  static inline thread_local MQHCONN thread_connection_ = 0;
};

}  // namespace guard::mq
