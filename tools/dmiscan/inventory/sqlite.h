// A fleet's inventory as an SQLite database (--format sqlite --output
// FILE.db), with the Debian libsqlite3 library, loaded the first time it is
// needed (a run that writes no database pays nothing for it):
// - machines: one row per machine in the fleet's order: id (from 1), source,
//   machine_key, error (null unless it failed), then a column per field named
//   as --fields names it (every keyword by default); a field with several
//   values holds them one per line; a value that is valid UTF-8 is TEXT,
//   any other bytes a BLOB of exactly those bytes;
// - structures: every structure of every machine: machine (its id), position
//   (from 0, table order), type, handle, length.
// The database is written to a new file beside FILE and renamed over it
// once complete, so FILE is replaced whole or not at all.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "inventory/rows.h"

namespace dmiscan::inventory {

class SqliteWriter {
public:
    // Checks FILE (a new name or a regular file) and opens the temporary
    // file beside it; std::runtime_error naming FILE and the cause.
    SqliteWriter(const std::string &path, std::vector<Field> fields);
    ~SqliteWriter();  // unless committed: the temporary file removed
    void row(const Row &r);
    // Completes the database and renames it over FILE.
    void commit();

private:
    struct Db;
    std::unique_ptr<Db> db_;
    std::string path_, temp_;
    std::vector<Field> fields_;
    long long id_ = 0;
    bool done_ = false;
};

// The sqlite file's rows as diff reads them: each machine of the machines
// table with its source, key, error and the values of the fields it has
// columns for (`present` says which of `fields`).
struct SqliteInventory {
    std::vector<Row> rows;
    std::vector<bool> present;
};
SqliteInventory read_sqlite(const std::string &path, const std::vector<Field> &fields);
// A file that starts with SQLite's header.
bool is_sqlite_file(const std::string &path);

}  // namespace dmiscan::inventory
