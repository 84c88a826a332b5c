// Owners of SQLite's handles, and the few calls every statement makes.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vandrel {

struct DatabaseClose {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, DatabaseClose>;

// One prepared statement, finalised when it goes. Parameters are numbered
// from 1, columns from 0, as SQLite counts them.
class Statement {
public:
    Statement() = default;
    // Prepares `sql` for `db`, to be run many times; empty on failure
    // (the reason is sqlite3_errmsg(db)).
    Statement(sqlite3* db, std::string_view sql);

    explicit operator bool() const { return stmt_ != nullptr; }
    sqlite3_stmt* get() const { return stmt_.get(); }

    // Binding: text is copied; a missing value binds NULL.
    void bind(int index, std::string_view text);
    void bind(int index, const std::optional<std::string>& text);
    void bind(int index, std::int64_t number);
    void bind(int index, const std::optional<double>& number);

    // The next row: true while there is one. False at the end and on an
    // error, which ok() then tells apart.
    bool step();
    // Whether the last step ended without an error.
    bool ok() const { return last_ == SQLITE_ROW || last_ == SQLITE_DONE; }
    int result() const { return last_; }
    // Clears the bindings and makes the statement ready to run again.
    void reset();

    std::string text(int column) const;
    std::optional<std::string> optional_text(int column) const;
    std::int64_t number(int column) const;
    std::optional<double> optional_real(int column) const;

private:
    struct Finalize {
        void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
    };
    std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
    int last_ = SQLITE_OK;
};

// Runs SQL that returns no rows (several statements may follow each
// other). False on failure, with SQLite's message in *why when given.
bool execute(sqlite3* db, const char* sql, std::string* why = nullptr);

}  // namespace vandrel
