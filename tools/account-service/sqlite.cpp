/*
 * Wraps one SQLite connection and its prepared statements so that failures in opening, preparing,
 * stepping and exec surface as SqlError and handles are released by destructors. A Database
 * prepares a Statement, the caller binds values counted from 1, steps, then reads columns counted
 * from 0. There is no reset, so a Statement serves one execution and its values must be bound
 * before the first step.
 */
#include "sqlite.h"

namespace nuo::devsvc {

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
        throw SqlError(std::string("prepare: ") + sqlite3_errmsg(db));
    }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int index, std::string_view text) {
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
}

Statement& Statement::bind(int index, double value) {
    sqlite3_bind_double(stmt_, index, value);
    return *this;
}

Statement& Statement::bindNull(int index) {
    sqlite3_bind_null(stmt_, index);
    return *this;
}

bool Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw SqlError(std::string("step: ") + sqlite3_errmsg(db_));
}

void Statement::run() {
    while (step()) {
    }
}

std::string Statement::text(int column) const {
    // The text is fetched before its length because sqlite3_column_bytes then reports the size of
    // that UTF-8 form. NULL and an empty string both come back as "".
    const auto* p = sqlite3_column_text(stmt_, column);
    if (!p) return {};
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::int64_t Statement::int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::real(int column) const { return sqlite3_column_double(stmt_, column); }


Database::Database(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails. The message is copied out
        // before the handle that owns it is closed, and the destructor will not run after this
        // throw.
        std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        throw SqlError("open " + path + ": " + msg);
    }
    // SQLite keeps this setting per connection; without it, REFERENCES and ON DELETE CASCADE
    // clauses may have no effect.
    exec("PRAGMA foreign_keys = ON");
}

// Statements must be gone by now: sqlite3_close refuses to close a connection that still has
// unfinalized ones.
Database::~Database() { sqlite3_close(db_); }

void Database::exec(std::string_view sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : "unknown";
        sqlite3_free(err);
        throw SqlError("exec: " + msg);
    }
}

}  // namespace nuo::devsvc
