/*
 * Wraps SQLite's C calls so that handles free themselves and missing values map to std::optional.
 * A statement is bound, stepped, read while step() returns true, and reset before it is bound
 * again. Binding calls do not report their errors; step() and ok() tell how a run went.
 */
#include "history/sqlite_handle.hpp"

namespace vandrel {

Statement::Statement(sqlite3* db, std::string_view sql)
{
    sqlite3_stmt* stmt = nullptr;
    // The length is passed because a string_view need not end in a null.
    if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &stmt, nullptr)
        == SQLITE_OK)
        stmt_.reset(stmt);
}

void Statement::bind(int index, std::string_view text)
{
    // SQLITE_TRANSIENT makes SQLite copy the text at once, so a caller may bind a temporary, as
    // bind_matching does with its pattern.
    sqlite3_bind_text(stmt_.get(), index, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
}

void Statement::bind(int index, const std::optional<std::string>& text)
{
    if (text)
        bind(index, std::string_view(*text));
    else
        sqlite3_bind_null(stmt_.get(), index);
}

void Statement::bind(int index, std::int64_t number)
{
    sqlite3_bind_int64(stmt_.get(), index, number);
}

void Statement::bind(int index, const std::optional<double>& number)
{
    if (number)
        sqlite3_bind_double(stmt_.get(), index, *number);
    else
        sqlite3_bind_null(stmt_.get(), index);
}

bool Statement::step()
{
    last_ = sqlite3_step(stmt_.get());
    return last_ == SQLITE_ROW;
}

void Statement::reset()
{
    // sqlite3_reset alone keeps the old bindings, hence the second call. Afterwards ok() is false
    // until the next step.
    sqlite3_reset(stmt_.get());
    sqlite3_clear_bindings(stmt_.get());
    last_ = SQLITE_OK;
}

std::string Statement::text(int column) const
{
    // The text is fetched before its size, so that the size is that of the UTF-8 form. NULL comes
    // back as an empty string here; optional_text tells the two apart.
    const unsigned char* value = sqlite3_column_text(stmt_.get(), column);
    if (!value)
        return {};
    return std::string(reinterpret_cast<const char*>(value),
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), column)));
}

std::optional<std::string> Statement::optional_text(int column) const
{
    if (sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL)
        return std::nullopt;
    return text(column);
}

std::int64_t Statement::number(int column) const
{
    return sqlite3_column_int64(stmt_.get(), column);
}

std::optional<double> Statement::optional_real(int column) const
{
    // SQLite reads NULL as 0.0, so the type is checked first to keep a missing number distinct
    // from a real zero.
    if (sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL)
        return std::nullopt;
    return sqlite3_column_double(stmt_.get(), column);
}

bool execute(sqlite3* db, const char* sql, std::string* why)
{
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    // SQLite may fail without allocating a message; the connection's own then serves. Freeing a
    // null one does nothing.
    if (why)
        *why = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return false;
}

}  // namespace vandrel
