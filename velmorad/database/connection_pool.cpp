#include "velmorad/database/connection_pool.hpp"

#include <exception>

#include <sqlite3.h>

namespace velmorad {

ConnectionPool::ConnectionPool(std::string file) : file_(std::move(file)) {}

ConnectionPool::~ConnectionPool() = default;

ConnectionPool::Lease::Lease(Lease&& other) noexcept : pool_(other.pool_), conn_(std::move(other.conn_)) {}

ConnectionPool::Lease::~Lease() {
    if (conn_) pool_->giveBack(std::move(conn_));
}

Result<ConnectionPool::Lease> ConnectionPool::Acquire() {
    {
        std::lock_guard lock(mu_);
        if (closed_) return fail("database is closed");
        if (!idle_.empty()) {
            auto conn = std::move(idle_.back());
            idle_.pop_back();
            return Lease(*this, std::move(conn));
        }
    }
    // Opened outside the lock: opening can wait on the file system, and other borrowers need not wait for it.
    try {
        auto conn = std::make_unique<SQLite::Database>(file_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                                       kBusyTimeoutMs);
        conn->exec("PRAGMA synchronous = NORMAL");
        return Lease(*this, std::move(conn));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

void ConnectionPool::giveBack(std::unique_ptr<SQLite::Database> conn) {
    // A connection still inside a transaction (its owner failed to end it) would hold the file's locks for
    // whoever borrows it next; it is closed instead, which rolls the transaction back.
    if (sqlite3_get_autocommit(conn->getHandle()) == 0) return;
    std::lock_guard lock(mu_);
    if (closed_ || idle_.size() >= kMaxIdle) return;
    idle_.push_back(std::move(conn));
}

Status ConnectionPool::Close() {
    std::vector<std::unique_ptr<SQLite::Database>> idle;
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        idle.swap(idle_);
    }
    // Statements never outlive their operation, so closing an idle connection cannot be refused; the
    // connections are simply released here.
    idle.clear();
    return {};
}

}  // namespace velmorad
