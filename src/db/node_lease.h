#pragma once

// The identifier node of one server program among several that share a MySQL database. Row
// identifiers carry a 12-bit node (core::IdGenerator); two programs issuing from one node could issue
// the same identifier, so each holds its node as a lease in the table sys_id_node: a row per node ever
// held, with its holder (a random text of the claim) and the end of its term on the database's clock.
// The holder renews the term every few seconds. A program takes a node never held before while there
// is one, else the one whose term ended longest ago (and a while ago), so a node changes hands as
// rarely as it can.
//
// The generator is bound to the lease's end as this program knows it: the local moment the last
// successful renewal was sent (the steady time of the generator's clock), plus the term, less a
// margin. That moment lies before the database's end of the term, so the generator stops issuing from
// a node before anyone else may take it, however the renewals fail (a database that is down, a network
// cut, a program that was stopped). A renewal that finds the node taken by another holder (the term ran
// out meanwhile) takes another node. The program's terms leave a loaded server room: it renews every 5
// seconds (every second after a failure) for a term of 60, so only 55 seconds without one successful
// renewal stop its identifiers.
//
// Identifiers carry the issuing program's wall-clock milliseconds, and programs' clocks differ. So the
// row also records the last millisecond its holder may issue (issued_until: the generator's time at the
// claim or renewal plus the term, raised at every renewal), and the generator refuses any later one
// until the next renewal records it. A program taking a node issues only after that millisecond (its
// generator's time is moved forward when its clock is behind), so no clock difference between two
// holders of a node can repeat an identifier.
//
// Nothing depends on one connection staying open: renewals run on the pool, through proxies too.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/result.h"

namespace norla::core {
class IdGenerator;
}

namespace norla::db {

class Database;

class NodeLease {
 public:
  struct Timing {
    std::chrono::seconds term{60};                // a lease's length from its last renewal
    std::chrono::milliseconds renew_every{5000};  // between renewals (and claim attempts)
    std::chrono::milliseconds margin{5000};       // the generator stops this much before the term ends
    std::chrono::seconds reuse_after{10};         // a node is taken only this long after its term ended
  };

  // Takes a node and binds `gen` to it. Fails when the database cannot be reached or every node is
  // held. `db` is a MySQL database migrated with sys_id_node; `gen` must outlive the lease.
  static core::Result<std::unique_ptr<NodeLease>> Claim(std::shared_ptr<Database> db, core::IdGenerator& gen,
                                                        Timing timing);
  static core::Result<std::unique_ptr<NodeLease>> Claim(std::shared_ptr<Database> db,
                                                        core::IdGenerator& gen) {
    return Claim(std::move(db), gen, Timing{});
  }
  ~NodeLease();

  NodeLease(const NodeLease&) = delete;
  NodeLease& operator=(const NodeLease&) = delete;

  // Renews in the background, every `renew_every`; a failed renewal is tried again a second later.
  void Start();
  // Stops renewing and ends the lease (the node is free for others after `reuse_after`); the generator
  // issues nothing more. Called by the destructor; once is enough.
  void Stop();

  // One renewal, as the background task does it. A renewal the database refuses because another
  // program holds the node now (this lease ran out unrenewed) takes another node; an error leaves the
  // generator bound to the lease's old end, so it stops issuing when that passes.
  core::Status Renew();

  int64_t node() const;

 private:
  NodeLease(std::shared_ptr<Database> db, core::IdGenerator& gen, Timing timing);
  core::Status Take();  // claims a free node; with mu_ held
  int64_t IssuedUntil() const;  // the last millisecond to record for a claim or renewal sent now
  void Loop();

  std::shared_ptr<Database> db_;
  core::IdGenerator& gen_;
  const Timing timing_;

  mutable std::mutex mu_;  // node_, holder_ and the database side of the lease
  int64_t node_ = -1;      // -1: none held
  std::string holder_;

  std::mutex wake_mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace norla::db
