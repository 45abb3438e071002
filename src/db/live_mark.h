#pragma once

// A mark that this program is running, which every program over the same database can test and which
// is gone the moment the program ends, however it ends. Work a program records as under way (a
// password check) carries the mark's holder text; another program, or this one after a restart,
// counts such work only while its holder's mark stands, so what an ended program left behind holds
// nothing back.
//
// MySQL: a server-side named lock held on a connection of the mark's own, outside the pool (a pool of
// two still serves a request that holds a named lock and a transaction at once). The server drops it
// when that connection goes, which a program that ends (killed too) takes with it at once. A keeper
// task checks every second that the lock is still held (and so keeps the connection from idling out)
// and takes it again when the connection was lost. SQLite: one program owns the file, so only this
// program's own mark stands. The SQL condition that a holder's program runs is the dialect's
// (Dialect::LiveHolder).
//
// One mark per database (For): the limiters of a program share it.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "db/db.h"

namespace norla::db {

class LiveMark {
 public:
  // The mark of this program on `db`, taken when the first one asks for it and given up when the
  // last owner lets it go.
  static std::shared_ptr<LiveMark> For(const std::shared_ptr<Database>& db);
  ~LiveMark();
  LiveMark(const LiveMark&) = delete;
  LiveMark& operator=(const LiveMark&) = delete;

  // The text that this program's work carries.
  const std::string& holder() const { return holder_; }

  // Gives the mark up now (a clean stop); idempotent.
  void Stop();

 private:
  explicit LiveMark(std::shared_ptr<Database> db);
  void Keep(std::optional<NamedLock> held);

  std::shared_ptr<Database> db_;
  const std::string holder_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mu_
  std::thread keeper_;
};

}  // namespace norla::db
