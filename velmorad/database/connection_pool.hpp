#pragma once
// A small pool of SQLite connections over one file.
//
// Every operation of the store borrows a connection of its own for as long as it runs, so a request thread
// can read while the heartbeat task writes: SQLite orders the connections through its file locks, and a
// connection that meets another's lock waits up to the busy time-out before failing with "database is
// locked". Connections are opened on demand (making the pool touches no file), keep a few idle ones for
// reuse, and are never shared by two threads at once.
//
// States: open -> closed. Close closes the idle connections at once; a connection that is lent out at that
// moment is closed when it comes back. Borrowing from a closed pool fails with "database is closed".

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "common/error.hpp"

namespace velmorad {

class ConnectionPool {
public:
    static constexpr int kBusyTimeoutMs = 5000;

    // The file name is the whole connection string; a relative name is taken from the working directory.
    explicit ConnectionPool(std::string file);
    ~ConnectionPool();

    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // A borrowed connection; it goes back to the pool when the lease ends.
    class Lease {
    public:
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&&) = delete;
        ~Lease();

        SQLite::Database& operator*() const { return *conn_; }
        SQLite::Database* operator->() const { return conn_.get(); }

    private:
        friend class ConnectionPool;
        Lease(ConnectionPool& pool, std::unique_ptr<SQLite::Database> conn) : pool_(&pool), conn_(std::move(conn)) {}

        ConnectionPool* pool_;
        std::unique_ptr<SQLite::Database> conn_;
    };

    // An idle connection, or a new one (busy time-out 5000 ms, synchronous NORMAL, default rollback journal).
    // The pool must outlive the lease.
    Result<Lease> Acquire();

    // Closes the idle connections and refuses further borrowing. Closing twice is not an error.
    Status Close();

    const std::string& file() const { return file_; }

private:
    void giveBack(std::unique_ptr<SQLite::Database> conn);

    // Idle connections beyond this many are closed on return rather than kept.
    static constexpr std::size_t kMaxIdle = 4;

    const std::string file_;
    std::mutex mu_;
    bool closed_ = false;
    std::vector<std::unique_ptr<SQLite::Database>> idle_;
};

}  // namespace velmorad
