/*
 * Connects the document repository interfaces to a database handle that several stores can share.
 * Many operations come in two forms: one takes an executor, so that the caller can run it together
 * with other work in one transaction, the other leaves the executor out. Lines are addressed by
 * tenant and doc_no, as headers can be, so work on a document and its lines has to pass the same
 * pair to both stores. Failures travel in the Status or Result, which has to be checked before a
 * value is used.
 */
#pragma once

// SQLite implementations of the document stores: number counters, headers and lines. Each holds the
// shared database handle and nothing else; the forms without an executor run on the handle itself.

#include <memory>

#include "repo/document_repo.h"

namespace norla::db {
// Naming the class is enough here: a shared_ptr can hold an incomplete type, and its deleter is
// fixed where the pointer is first made. Code that calls through db_ needs the full definition.
class Database;
}

namespace norla::repo::store {

class DocSequenceStore : public DocSequenceRepo {
 public:
  explicit DocSequenceStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  core::Result<int64_t> CurrentSeq(int64_t tenant_id, std::string_view doc_type, std::string_view date_key,
                                   std::string_view device_id) override;
  core::Result<int64_t> NextSeq(int64_t tenant_id, std::string_view doc_type, std::string_view date_key,
                                std::string_view device_id) override;
  // Drawing a number through the caller's executor lets the draw share a transaction with the
  // document that is to carry it.
  core::Result<int64_t> NextSeq(db::Executor& ex, int64_t tenant_id, std::string_view doc_type,
                                std::string_view date_key, std::string_view device_id) override;
  core::Result<int64_t> NextSeqPast(db::Executor& ex, int64_t tenant_id, std::string_view doc_type,
                                    std::string_view date_key, std::string_view device_id,
                                    int64_t past) override;
  // The Result keeps a failed lookup apart from a plain false, so test it before reading the bool.
  core::Result<bool> Holds(db::Executor& ex, int64_t tenant_id, NumberHolder holder,
                           std::string_view number) override;
  core::Result<std::string> HighestHeld(db::Executor& ex, int64_t tenant_id, NumberHolder holder,
                                        std::string_view from, std::string_view to) override;

 protected:
  // Shared ownership keeps the Database object alive at least as long as this store.
  std::shared_ptr<db::Database> db_;
};

class DocHeaderStore : public DocHeaderRepo {
 public:
  explicit DocHeaderStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  core::Status Create(const model::DocHeader& h) override;
  core::Status Create(db::Executor& ex, const model::DocHeader& h) override;
  core::Status Delete(int64_t tenant_id, std::string_view doc_no) override;
  core::Status Delete(db::Executor& ex, int64_t tenant_id, std::string_view doc_no) override;
  core::Result<model::DocHeader> GetByDocNo(int64_t tenant_id, std::string_view doc_no) override;
  core::Result<model::DocHeader> GetByDocNo(db::Executor& ex, int64_t tenant_id,
                                            std::string_view doc_no) override;
  // There is no form without an executor: a row lock lasts only as long as the transaction that
  // took it, so the caller has to supply one.
  core::Result<model::DocHeader> GetByDocNoForUpdate(db::Executor& ex, int64_t tenant_id,
                                                     std::string_view doc_no) override;
  core::Result<model::DocHeader> GetByID(int64_t tenant_id, int64_t id) override;
  // q is a non-const reference, so the call is free to change the caller's page query. With an
  // optional, "no status given" needs no reserved number.
  core::Result<Paged<model::DocHeader>> List(int64_t tenant_id, core::PageQuery& q, std::string_view doc_type,
                                             std::optional<int8_t> status) override;
  core::Status SetVoid(int64_t tenant_id, std::string_view doc_no, std::string_view reason,
                       int64_t user_id) override;
  core::Status SetVoid(db::Executor& ex, int64_t tenant_id, std::string_view doc_no, std::string_view reason,
                       int64_t user_id) override;
  core::Status Update(const model::DocHeader& h) override;
  core::Status Update(db::Executor& ex, const model::DocHeader& h) override;
  core::Status UpdateStatus(int64_t tenant_id, std::string_view doc_no, int8_t status, int64_t audit_user_id,
                            std::string_view audit_time) override;
  core::Status UpdateStatus(db::Executor& ex, int64_t tenant_id, std::string_view doc_no, int8_t status,
                            int64_t audit_user_id, std::string_view audit_time) override;

 protected:
  std::shared_ptr<db::Database> db_;
};

class DocLineStore : public DocLineRepo {
 public:
  explicit DocLineStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  core::Status BatchCreate(const std::vector<model::DocLine>& lines) override;
  core::Status BatchCreate(db::Executor& ex, const std::vector<model::DocLine>& lines) override;
  core::Status DeleteByDocNo(int64_t tenant_id, std::string_view doc_no) override;
  core::Status DeleteByDocNo(db::Executor& ex, int64_t tenant_id, std::string_view doc_no) override;
  core::Result<std::vector<model::DocLine>> ListByDocNo(int64_t tenant_id, std::string_view doc_no) override;
  core::Result<std::vector<model::DocLine>> ListByDocNo(db::Executor& ex, int64_t tenant_id,
                                                        std::string_view doc_no) override;

 protected:
  std::shared_ptr<db::Database> db_;
};

}  // namespace norla::repo::store
