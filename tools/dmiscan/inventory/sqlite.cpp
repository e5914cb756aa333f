// The inventory as an SQLite database (sqlite.h).
#include "inventory/sqlite.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "fw/text.h"

namespace dmiscan::inventory {

namespace {

// The library's functions dmiscan calls, loaded by name.
#define DMISCAN_SQLITE_FUNCTIONS(X) \
    X(open_v2) X(close_v2) X(exec) X(errmsg) X(prepare_v2) X(finalize) X(step) X(reset) X(bind_int64) \
    X(bind_text) X(bind_blob) X(bind_null) X(column_count) X(column_name) X(column_type) X(column_text) \
    X(column_blob) X(column_bytes) X(column_int64) X(free)

struct Lib {
#define DMISCAN_SQLITE_FIELD(name) decltype(&sqlite3_##name) name = nullptr;
    DMISCAN_SQLITE_FUNCTIONS(DMISCAN_SQLITE_FIELD)
#undef DMISCAN_SQLITE_FIELD
};

constexpr const char *kSoname = "libsqlite3.so.0";

const Lib &lib()
{
    static const std::pair<Lib, std::string> loaded = [] {
        std::pair<Lib, std::string> r;
        void *h = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            const char *why = dlerror();
            r.second = why ? why : kSoname;
            return r;
        }
        auto load = [&](auto &fn, const char *name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(h, name));
            if (!fn && r.second.empty())
                r.second = std::string(kSoname) + " has no " + name;
        };
#define DMISCAN_SQLITE_LOAD(name) load(r.first.name, "sqlite3_" #name);
        DMISCAN_SQLITE_FUNCTIONS(DMISCAN_SQLITE_LOAD)
#undef DMISCAN_SQLITE_LOAD
        return r;
    }();
    if (!loaded.second.empty())
        throw std::runtime_error("cannot load the SQLite library: " + loaded.second);
    return loaded.first;
}

// An SQL identifier, quoted.
std::string ident(const std::string &name)
{
    std::string s = "\"";
    for (const char c : name) {
        if (c == '"')
            s += '"';
        s += c;
    }
    return s + "\"";
}

std::string joined(const std::vector<std::string> &values)
{
    std::string s;
    for (size_t i = 0; i < values.size(); i++)
        s += (i ? "\n" : "") + values[i];
    return s;
}

bool utf8(std::string_view s)
{
    for (size_t i = 0; i < s.size();) {
        const auto c = uint8_t(s[i]);
        if (c < 0x80) {
            i++;
        } else if (const size_t n = fw::utf8_text_char(s, i)) {
            i += n;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

struct SqliteWriter::Db {
    sqlite3 *db = nullptr;
    sqlite3_stmt *machine = nullptr, *structure = nullptr;
    void check(int rc, const std::string &what)
    {
        if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
            throw std::runtime_error(what + ": " + (db ? lib().errmsg(db) : "out of memory"));
    }
    ~Db()
    {
        if (machine)
            lib().finalize(machine);
        if (structure)
            lib().finalize(structure);
        if (db)
            lib().close_v2(db);
    }
};

SqliteWriter::SqliteWriter(const std::string &path, std::vector<Field> fields)
    : path_(path), fields_(std::move(fields))
{
    const Lib &l = lib();
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        throw std::runtime_error(path + ": not a regular file; --output writes a new file or replaces one");
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temp = dir + "." + base + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0)
        throw std::runtime_error(path + ": cannot write beside it: " + std::strerror(errno));
    close(fd);
    temp_ = temp;
    db_ = std::make_unique<Db>();
    db_->check(l.open_v2(temp_.c_str(), &db_->db, SQLITE_OPEN_READWRITE, nullptr), path);
    std::string create = "CREATE TABLE machines (id INTEGER PRIMARY KEY, source, machine_key, error";
    std::string insert = "INSERT INTO machines VALUES (?, ?, ?, ?";
    for (const Field &f : fields_) {
        create += ", " + ident(f.name);
        insert += ", ?";
    }
    create += ");\nCREATE TABLE structures (machine INTEGER REFERENCES machines(id), position INTEGER, "
              "type INTEGER, handle INTEGER, length INTEGER);\nBEGIN;";
    db_->check(l.exec(db_->db, "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;", nullptr, nullptr, nullptr), path);
    db_->check(l.exec(db_->db, create.c_str(), nullptr, nullptr, nullptr), path);
    db_->check(l.prepare_v2(db_->db, (insert + ")").c_str(), -1, &db_->machine, nullptr), path);
    db_->check(l.prepare_v2(db_->db, "INSERT INTO structures VALUES (?, ?, ?, ?, ?)", -1, &db_->structure, nullptr), path);
}

SqliteWriter::~SqliteWriter()
{
    db_.reset();
    if (!done_ && !temp_.empty())
        unlink(temp_.c_str());
}

void SqliteWriter::row(const Row &r)
{
    const Lib &l = lib();
    sqlite3_stmt *m = db_->machine;
    auto bind = [&](int at, const std::string &bytes) {
        if (utf8(bytes))
            return l.bind_text(m, at, bytes.data(), int(bytes.size()), SQLITE_TRANSIENT);
        return l.bind_blob(m, at, bytes.data(), int(bytes.size()), SQLITE_TRANSIENT);
    };
    const long long id = ++id_;
    l.bind_int64(m, 1, id);
    bind(2, r.source);
    if (r.error) {
        l.bind_null(m, 3);
        bind(4, *r.error);
    } else {
        bind(3, r.key);
        l.bind_null(m, 4);
    }
    for (size_t i = 0; i < fields_.size(); i++) {
        if (r.error || i >= r.values.size() || r.values[i].empty())
            l.bind_null(m, int(5 + i));
        else
            bind(int(5 + i), joined(r.values[i]));
    }
    db_->check(l.step(m), path_);
    l.reset(m);
    sqlite3_stmt *s = db_->structure;
    for (size_t i = 0; i < r.structures.size(); i++) {
        l.bind_int64(s, 1, id);
        l.bind_int64(s, 2, (long long)i);
        l.bind_int64(s, 3, r.structures[i].type);
        l.bind_int64(s, 4, r.structures[i].handle);
        l.bind_int64(s, 5, r.structures[i].length);
        db_->check(l.step(s), path_);
        l.reset(s);
    }
}

void SqliteWriter::commit()
{
    const Lib &l = lib();
    db_->check(l.exec(db_->db, "COMMIT;", nullptr, nullptr, nullptr), path_);
    l.finalize(db_->machine);
    l.finalize(db_->structure);
    db_->machine = db_->structure = nullptr;
    db_->check(l.close_v2(db_->db), path_);
    db_->db = nullptr;
    struct stat st;
    if (stat(path_.c_str(), &st) == 0)
        chmod(temp_.c_str(), st.st_mode & 07777);  // a replaced file keeps its permission bits
    else
        chmod(temp_.c_str(), 0666 & ~[] { const mode_t u = umask(0); umask(u); return u; }());
    if (rename(temp_.c_str(), path_.c_str()) != 0)
        throw std::runtime_error(path_ + ": cannot rename the new database over it: " + std::strerror(errno));
    done_ = true;
}

bool is_sqlite_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    char head[16] = {};
    in.read(head, 16);
    return in.gcount() == 16 && std::memcmp(head, "SQLite format 3", 16) == 0;
}

SqliteInventory read_sqlite(const std::string &path, const std::vector<Field> &fields)
{
    const Lib &l = lib();
    sqlite3 *db = nullptr;
    sqlite3_stmt *q = nullptr;
    struct Close {
        sqlite3 *&db;
        sqlite3_stmt *&q;
        ~Close()
        {
            if (q)
                lib().finalize(q);
            if (db)
                lib().close_v2(db);
        }
    } close_all{db, q};
    auto fail = [&](const std::string &what) {
        return std::runtime_error(path + ": " + what + ": " + (db ? l.errmsg(db) : "out of memory"));
    };
    if (l.open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        throw fail("cannot open");
    if (l.prepare_v2(db, "SELECT * FROM machines ORDER BY id", -1, &q, nullptr) != SQLITE_OK)
        throw fail("no machines table of dmiscan --format sqlite");
    SqliteInventory inv;
    inv.present.assign(fields.size(), false);
    std::vector<int> column(fields.size(), -1);
    int source = -1, key = -1, error = -1;
    for (int c = 0; c < l.column_count(q); c++) {
        const std::string name = l.column_name(q, c);
        source = name == "source" ? c : source;
        key = name == "machine_key" ? c : key;
        error = name == "error" ? c : error;
        for (size_t f = 0; f < fields.size(); f++)
            if (fields[f].name == name)
                column[f] = c, inv.present[f] = true;
    }
    if (source < 0 || key < 0 || error < 0)
        throw std::runtime_error(path + ": its machines table lacks source, machine_key or error");
    auto bytes = [&](int c) {
        const void *p = l.column_blob(q, c);
        return std::string(static_cast<const char *>(p ? p : ""), size_t(l.column_bytes(q, c)));
    };
    int rc;
    while ((rc = l.step(q)) == SQLITE_ROW) {
        Row r;
        r.source = bytes(source);
        if (l.column_type(q, error) != SQLITE_NULL) {
            r.error = bytes(error);
        } else {
            r.key = bytes(key);
            for (size_t f = 0; f < fields.size(); f++) {
                std::vector<std::string> vs;
                if (column[f] >= 0 && l.column_type(q, column[f]) != SQLITE_NULL) {
                    const std::string all = bytes(column[f]);
                    for (size_t at = 0;;) {
                        const size_t nl = all.find('\n', at);
                        vs.push_back(all.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
                        if (nl == std::string::npos)
                            break;
                        at = nl + 1;
                    }
                }
                r.values.push_back(std::move(vs));
            }
        }
        inv.rows.push_back(std::move(r));
    }
    if (rc != SQLITE_DONE)
        throw fail("cannot read its machines");
    return inv;
}

}  // namespace dmiscan::inventory
