// The audit as one self-contained HTML page. The results travel once, as
// one JSON document inside the page, and the page's script draws the
// matrix from it a page of rows and columns at a time, so a fleet of tens
// of thousands of identities stays a file of a few megabytes and a
// document of a few thousand cells. No network, no external files, and no
// C0 control byte in the file: every string reaches the page through JSON
// with everything but printable ASCII escaped.
#include "diag/html.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "diag/audit.h"
#include "diag/firmware_rules.h"
// The page's script (diag/page.js, compiled in): D is the document written
// by write_html; every other state lives in S and is drawn by render().
#include "diag/page_js.h"
#include "report.h"
#include "input/error.h"

extern "C" {
#include "dmi.h"
}

namespace dmiscan::diag {

namespace {

// Names and criteria the user gave stay UTF-8 when they are; firmware bytes are Latin-1.
std::string user_text(const std::string &s) { return is_utf8(s) ? s : latin1_to_utf8(s); }

// Strings that repeat across identities (vendors, BIOS versions, the
// directories of the sources) are sent once and referred to by number.
struct Interned {
    // Maps each text to its position in list. The two grow together, so the size of list is the
    // next free number and numbers stay valid as more strings arrive.
    std::map<std::string, int> index;
    nlohmann::json list = nlohmann::json::array();
    // Expects text that is already UTF-8. Interning "A", "B", "A" in turn yields 0, 1, 0 and
    // leaves two entries in list.
    int operator()(const std::string &utf8)
    {
        // The candidate number is taken from list before the append, so it equals the index the
        // string gets below. For a text seen before, emplace keeps the old number and drops this
        // one.
        auto [it, fresh] = index.emplace(utf8, int(list.size()));
        if (fresh)
            list.push_back(utf8);
        return it->second;
    }
};

// A JSON text safe inside <script>: dump() escapes control bytes and, with
// ensure_ascii, everything past ASCII; '<', '>' and '&' only occur inside
// strings, where their \u escapes mean the same.
std::string script_json(const nlohmann::json &j)
{
    // Compact output, without indentation. In its default mode dump() throws on a string that is
    // not valid UTF-8, which is why names and firmware texts are converted before they enter the
    // document.
    const std::string s = j.dump(-1, ' ', true);
    std::string o;
    o.reserve(s.size());
    // A firmware string holding a closing script tag would otherwise end the data block early,
    // because the HTML parser looks for that tag without regard to JSON quoting. Escaped, it reads
    // the same after JSON parsing.
    for (char c : s) {
        switch (c) {
        case '<': o += "\\u003c"; break;
        case '>': o += "\\u003e"; break;
        case '&': o += "\\u0026"; break;
        default: o += c;
        }
    }
    return o;
}

// Classes m, n and o colour both the legend swatches and the matrix cells, so the two stay in
// step. The z-index values are ordered: row heads 1, column heads 2, corner 3, tooltip 9. While
// scrolling, the heads therefore slide under the corner cell.
const char *kStyle = R"(
body{font:14px/1.4 system-ui,sans-serif;margin:12px;color:#222;background:#fff}
h1{font-size:20px;margin:0 0 4px} h2{font-size:15px;margin:12px 0 4px} h3{font-size:13px;margin:8px 0 2px}
.summary{margin:0 0 8px;color:#444}
.legend,.controls{display:flex;gap:16px;align-items:center;margin:6px 0;flex-wrap:wrap}
.legend .item{display:flex;gap:6px;align-items:center}
.sw{display:inline-block;width:16px;height:16px;border:1px solid #999}
.controls input[type=search]{width:220px}
.layout{display:flex;gap:20px;align-items:flex-start}
.wrap{overflow:auto;max-width:74vw;max-height:80vh;border:1px solid #ccc;position:relative}
@media (max-width:1280px){.layout{flex-direction:column}.wrap{max-width:calc(100vw - 24px)}aside{max-width:none}}
table.matrix{border-collapse:separate;border-spacing:0}
table.matrix th,table.matrix td{border-right:1px solid #ddd;border-bottom:1px solid #ddd}
table.matrix thead th{position:sticky;top:0;background:#f7f7f7;z-index:2}
table.matrix th.rowh,table.matrix th.corner{position:sticky;left:0;background:#f7f7f7;z-index:1}
table.matrix thead th.corner{z-index:3;vertical-align:bottom;text-align:left;font-weight:normal;font-size:12px;padding:4px}
th.col{height:210px;white-space:nowrap;vertical-align:bottom;padding:2px 0;font-weight:normal;font-size:12px;cursor:pointer}
th.col>div{writing-mode:vertical-rl;transform:rotate(180deg);max-height:206px;overflow:hidden;text-overflow:ellipsis;margin:0 auto}
th.col .k{font-weight:bold}
th.rowh{text-align:left;white-space:nowrap;font-weight:normal;padding:1px 6px;font-size:12px;max-width:340px;overflow:hidden;text-overflow:ellipsis;cursor:pointer}
th.rowh .k{color:#555;font-size:11px}
tr.tab th{background:#eef;text-align:left;padding:3px 6px;font-weight:bold;position:sticky;left:0}
td.c{width:24px;min-width:24px;height:20px;text-align:center;font-size:11px;padding:0}
td.m,.sw.m{background:#1b8a3a;color:#fff}
td.n,.sw.n{background:#f5b800;color:#000;background-image:repeating-linear-gradient(45deg,transparent 0 3px,rgba(0,0,0,.18) 3px 5px)}
td.o,.sw.o{background:#fff}
th.sorted{background:#dde8ff!important}
aside{min-width:260px;max-width:440px;font-size:12px}
aside ul{margin:0;padding-left:18px}
.dead{color:#a00}.broad{color:#a50}.muted{color:#777}
#tip{position:fixed;display:none;background:#222;color:#fff;padding:6px 8px;font-size:12px;white-space:pre;pointer-events:none;border-radius:3px;max-width:640px;z-index:9}
button{font-size:12px}
)";


}  // namespace

// Builds the whole document in memory first, then streams fixed markup around it. Of the results,
// only counts are written directly into the HTML; names, criteria and firmware texts go through
// script_json.
void Audit::write_html(std::ostream &out) const
{
    using nlohmann::json;
    Interned str;
    json d;
    d["machines"] = machines_;
    d["page"] = opt_.max_columns;
    d["run"] = {{"command", user_text(header_.command_line)}, {"version", user_text(header_.version)}, {"time", header_.time}};
    d["tables"] = json::array();
    uint32_t offset = 0;
    // Filled in table order as a running sum. Tables of 10 and 5 rows give 0 and 10, so row 2 of
    // the second table has global number 12. The hits of the identities below depend on it, so
    // this loop has to come first.
    std::vector<uint32_t> first_row;  // global row number of each table's first row
    for (uint32_t t = 0; t < tables_.size(); t++) {
        first_row.push_back(offset);
        offset += uint32_t(tables_[t].rows.size());
        json jt = {{"name", user_text(tables_[t].name)}, {"builtin", tables_[t].builtin}};
        json rows = json::array();
        for (uint32_t r = 0; r < tables_[t].rows.size(); r++) {
            const Row &row = tables_[t].rows[r];
            // stats_ is indexed exactly as tables_ and its rows are, so it needs an entry for each
            // table and row before the page is written.
            const RowStats &s = stats_[t][r];
            json crit = json::array();
            // Only criteria on a real identity slot are sent, each as a pair of slot number and
            // text. One whose slot is DMI_NONE or lies past the last slot is left out of the page.
            for (const Criterion &c : row.criteria)
                if (c.slot > DMI_NONE && c.slot < DMI_STRING_MAX)
                    crit.push_back({int(c.slot), user_text(c.text)});
            // Positions carry the meaning here, since no keys are sent. Adding or moving an
            // element means changing the script that reads these arrays as well.
            rows.push_back({user_text(row.ident), row.action, crit, s.matched, s.matched_identities, s.near[0], s.near[1],
                            s.near[2], s.near[3], s.near_identities, broad(t, r)});
        }
        jt["rows"] = std::move(rows);
        d["tables"].push_back(std::move(jt));
    }
    // Identities as parallel arrays: machines, nine string numbers each,
    // the example source split into its directory (shared) and its name,
    // and the rows hit, each as row * 16 + (0 matched, else the near-miss kinds).
    json m = json::array(), s = json::array(), sd = json::array(), sb = json::array(), h = json::array(),
         np = json::array();
    // Each pass appends one element to m, sd, sb and h, so index i means the same identity in all
    // four. np differs: it lists the indexes of the identities without a DMI table present.
    for (uint32_t i = 0; i < ids_.size(); i++) {
        const Identity &id = ids_[i];
        m.push_back(id.machines);
        if (!id.present)
            np.push_back(i);
        // An empty slot is sent as -1 instead of being skipped, which keeps the stride fixed. With
        // nine slots, the strings of identity 2 start at element 18 of s.
        for (const sim::SlotName &n : sim::kSlotNames)
            s.push_back(id.ident[n.slot] ? str(latin1_to_utf8(*id.ident[n.slot])) : -1);
        // Relies on each identity having at least one example; front() on an empty list is
        // undefined.
        const std::string src = latin1_to_utf8(id.examples.front());
        const size_t slash = src.find_last_of('/');
        // The directory keeps its trailing slash, so joining the two parts gives back the source:
        // "fleet/a.bin" becomes "fleet/" and "a.bin". A name without a slash gets -1 and travels
        // whole in sb.
        sd.push_back(slash == std::string::npos ? -1 : str(src.substr(0, slash + 1)));
        sb.push_back(slash == std::string::npos ? src : src.substr(slash + 1));
        json hits = json::array();
        // The low four bits hold the result and the rest the global row. Row 12 matched gives 192;
        // row 12 with near value 3 gives 195. This needs near to stay within 1 to 15 for a hit
        // that did not match, as 0 reads as matched and 16 would spill into the row number.
        for (const Hit &x : id.hits)
            hits.push_back((first_row[x.table] + x.row) * 16 + (x.matched ? 0 : x.near));
        h.push_back(std::move(hits));
    }
    d["m"] = std::move(m);
    d["s"] = std::move(s);
    d["sd"] = std::move(sd);
    d["sb"] = std::move(sb);
    d["h"] = std::move(h);
    d["np"] = std::move(np);
    // Has to come after the last call of str, because the move takes the list away while the index
    // still holds its numbers.
    d["str"] = std::move(str.list);
    // The kept messages come first, then one line for those counted but not kept: a total of 25
    // with 20 kept adds "5 more disagreements". The comparisons below keep the unsigned
    // subtractions from wrapping.
    json problems = json::array();
    for (const std::string &x : disagree_)
        problems.push_back("disagreement: " + user_text(x));
    for (const std::string &x : errors_)
        problems.push_back("error: " + user_text(x));
    if (disagree_total_ > disagree_.size())
        problems.push_back(std::to_string(disagree_total_ - disagree_.size()) + " more disagreements");
    if (errors_total_ > errors_.size())
        problems.push_back(std::to_string(errors_total_ - errors_.size()) + " more errors");
    d["problems"] = std::move(problems);

    out << "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>dmiscan audit</title><style>" << kStyle
        << "</style></head><body>\n<h1>dmiscan audit</h1>\n<p class=\"muted\" id=\"run\"></p>\n<p class=\"summary\" id=\"summary\">" << machines_ << " machines";
    if (not_present_)
        out << " (" << not_present_ << " ending in \u201cDMI not present\u201d)";
    // The span is left empty here; the number of identities follows from the arrays in the JSON
    // document.
    out << ", <span id=\"count-ids\"></span> distinct identities (machines with the same nine strings), " << tables_.size()
        << " tables";
    if (warnings_total_)
        out << ", " << warnings_total_ << " loader warnings";
    out << ". Each cell holds the number of machines of its identity; rows that neither match nor nearly match any "
           "machine are listed beside the matrix, not drawn in it.</p>\n"
           "<div class=\"legend\" id=\"legend\">"
           "<span class=\"item\"><span class=\"sw m\"></span>matched: <b id=\"count-matched\"></b></span>"
           "<span class=\"item\"><span class=\"sw n\"></span>near miss: <b id=\"count-near\"></b></span>"
           "<span class=\"item\"><span class=\"sw o\"></span>neither: <b id=\"count-none\"></b></span>"
           "<span class=\"item\">rows drawn: <b id=\"count-rows\"></b></span></div>\n"
           "<div class=\"controls\">"
           "<label>identities <input type=\"search\" id=\"filter-ids\" placeholder=\"filter: vendor, product, file\"></label>"
           "<label>rows <input type=\"search\" id=\"filter-rows\" placeholder=\"filter: ident, criteria\"></label>"
           "<label>columns by <select id=\"colsort\"><option value=\"machines\">machines</option>"
           "<option value=\"hits\">matched, then near, first</option>"
           "<option value=\"label\">name</option><option value=\"row\">the row clicked</option></select></label>"
           "<label>rows by <select id=\"rowsort\"><option value=\"table\">table order</option>"
           "<option value=\"matched\">machines matched</option><option value=\"near\">near misses</option>"
           "<option value=\"col\">the column clicked</option></select></label>"
           "<label>columns per page <input type=\"number\" id=\"pagesize\" min=\"1\" style=\"width:5em\"></label>"
           "<span class=\"muted\">click a row label to sort the columns by it, a column label to sort the rows</span>"
           "</div>\n<div class=\"controls\">"
           "<span>identities <b id=\"col-range\"></b> <button id=\"col-prev\">\u2190</button><button id=\"col-next\">\u2192</button></span>"
           "<span>rows <b id=\"row-range\"></b> <button id=\"row-prev\">\u2191</button><button id=\"row-next\">\u2193</button></span>"
           "</div>\n<div class=\"layout\"><div class=\"wrap\" id=\"wrap\"></div>\n<aside id=\"lists\"></aside></div>\n"
           "<noscript>The matrix is drawn by the page's script; the same results are in dmiscan audit --json.</noscript>\n"
           "<script type=\"application/json\" id=\"audit-data\">"
        << script_json(d) << "</script>\n<script>\n" << kPageScript << "</script>\n</body></html>\n";
}

}  // namespace dmiscan::diag

// ---------------------------------------------------------------------------
// PageFile (html.h)

namespace dmiscan::diag {

namespace {

// "out/page.html" gives "out", "page.html" gives "." and "/page.html" gives "/". The result is
// therefore a usable directory in each case, not an empty string.
std::string dir_of(const std::string &path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The counterpart of dir_of: the part after the last slash, or the whole path when it has none.
std::string base_of(const std::string &path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Resolves symbolic links and dot components to an absolute path. Returns an empty string when
// that fails, with errno still set for the caller's message.
std::string real(const std::string &path)
{
    // With a null second argument realpath allocates the result, so it is copied and then freed
    // here.
    char *r = realpath(path.c_str(), nullptr);
    if (!r)
        return {};
    std::string s = r;
    std::free(r);
    return s;
}

// The temporary file being written, removed by a signal that ends the process.
char g_temp[4096];

// Runs as a signal handler, so it keeps to calls that are allowed there: unlink, signal and raise.
// The name sits in a fixed global array for the same reason, and an empty one means there is
// nothing to remove. One global name also means one write at a time per process.
void remove_temp_and_die(int sig)
{
    if (g_temp[0])
        unlink(g_temp);
    // With the default action back in place, the raised signal ends the process and the parent
    // sees death by that signal. It stays pending until the handler returns, since a signal is
    // blocked while its own handler runs.
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

// Checks the destination without creating or changing anything, and throws InputError when the
// page may not go there. The path is stored as given; resolved forms serve only the comparisons.
PageFile::PageFile(const std::string &path, const std::vector<std::string> &inputs) : path_(path)
{
    if (path.empty() || path.back() == '/')
        throw InputError((path.empty() ? std::string("--html") : path) + ": not a file name");
    struct stat st;
    // lstat looks at the link itself, so a symbolic link is refused instead of being followed to
    // its target.
    if (lstat(path.c_str(), &st) == 0) {
        const char *what = S_ISLNK(st.st_mode) ? "a symbolic link" : S_ISFIFO(st.st_mode) ? "a FIFO"
                           : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device" : S_ISSOCK(st.st_mode) ? "a socket"
                           : S_ISDIR(st.st_mode) ? "a directory" : nullptr;
        if (what)
            throw InputError(path + ": is " + what + "; the page is written only over a regular file or a new name");
        // Device and inode number together identify a file, so an input is recognised under
        // another spelling, through a link or as a hard link.
        for (const std::string &in : inputs) {
            struct stat is;
            if (stat(in.c_str(), &is) == 0 && is.st_dev == st.st_dev && is.st_ino == st.st_ino)
                throw InputError(path + ": is one of the machines audited (" + in + "); write the page elsewhere");
        }
    } else if (errno != ENOENT) {
        throw InputError(path + ": " + std::strerror(errno));
    }
    // A missing directory also makes lstat report ENOENT, which passes above as a new name;
    // resolving the directory catches that case.
    const std::string dir = dir_of(path);
    const std::string rdir = real(dir);
    if (rdir.empty())
        throw InputError(path + ": its directory " + dir + ": " + std::strerror(errno));
    // Write and search permission on the directory matter because the page arrives as a new file
    // there and is then renamed.
    if (access(dir.c_str(), W_OK | X_OK) != 0)
        throw InputError(path + ": cannot write in " + dir + ": " + std::strerror(errno));
    // Only the directory is resolved, as the page itself may not exist yet. The root case avoids a
    // doubled slash: "/" and "page.html" give "/page.html".
    const std::string rpath = rdir + (rdir == "/" ? "" : "/") + base_of(path);
    for (const std::string &in : inputs) {
        struct stat is;
        if (stat(in.c_str(), &is) != 0 || !S_ISDIR(is.st_mode))
            continue;
        const std::string rin = real(in);
        // Both sides are resolved, so links and ".." cannot hide the nesting. The added slash
        // limits the match to whole components: "/a/b" covers "/a/b/p.html" but not
        // "/a/bc/p.html".
        if (!rin.empty() && rpath.compare(0, rin.size() + 1, rin + "/") == 0)
            throw InputError(path + ": lies inside " + in + ", which is audited: the page would be read as a machine; "
                                                           "write it elsewhere");
    }
}

// Writes a temporary file beside the target and renames it into place at the end, so a failure on
// the way leaves an existing page untouched. Signal handling changes for the duration and is
// restored on success and failure alike.
void PageFile::write(const std::string &bytes) const
{
    struct stat st;
    mode_t mode;
    if (stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        // Replacing an existing page keeps its permission bits, which the rename would otherwise
        // lose along with the old file.
        mode = st.st_mode & 07777;
    } else {
        // The mask can only be read by setting it, hence the immediate second call. A mask of 022
        // turns 0666 into 0644.
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    const std::string dir = dir_of(path_);
    // The same directory means the same file system, which rename needs. "out/page.html" gives
    // "out/.page.html." plus six characters chosen by mkstemp.
    std::string tmpl = dir + "/." + base_of(path_) + ".XXXXXX";
    // A template of 4095 characters is the longest accepted; its closing NUL fills the last byte
    // of g_temp.
    if (tmpl.size() >= sizeof g_temp)
        throw InputError(path_ + ": the name is too long");
    // A file-size limit makes write() fail with EFBIG instead of ending the process.
    struct sigaction ign{}, old_xfsz{}, die{}, old_term{}, old_int{}, old_hup{};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ign, &old_xfsz);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGHUP);
    // The three signals are held back until the new file's name is in g_temp and the handlers are
    // installed. One arriving in between would end the process and leave the temporary file
    // behind.
    sigprocmask(SIG_BLOCK, &block, &old_mask);
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back(0);
    const int fd = mkstemp(name.data());
    // Saved at once, because the signal calls that follow may change errno before the error is
    // reported.
    const int mk_errno = errno;
    if (fd >= 0) {
        std::memcpy(g_temp, name.data(), name.size());
        die.sa_handler = remove_temp_and_die;
        sigaction(SIGTERM, &die, &old_term);
        sigaction(SIGINT, &die, &old_int);
        sigaction(SIGHUP, &die, &old_hup);
    }
    // A signal that arrived meanwhile is delivered here. If the file was created, the handler
    // removes it first.
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    // The other three handlers were not replaced on this path, so only SIGXFSZ has to be put back.
    if (fd < 0) {
        sigaction(SIGXFSZ, &old_xfsz, nullptr);
        throw InputError(path_ + ": cannot create a file in " + dir + ": " + std::strerror(mk_errno));
    }
    std::string error;
    size_t done = 0;
    // write may accept fewer bytes than offered, so done advances by what was taken. An
    // interrupted call is retried, and a return of 0 counts as an error so that the loop cannot
    // spin.
    while (done < bytes.size() && error.empty()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            error = std::string("write failed: ") + (n < 0 ? std::strerror(errno) : "no progress");
        else
            done += size_t(n);
    }
    // mkstemp creates the file readable and writable by its owner only, so the intended mode is
    // set while the file still has its temporary name.
    if (error.empty() && fchmod(fd, mode) != 0)
        error = std::string("cannot set its permissions: ") + std::strerror(errno);
    // The contents are forced to storage before the rename, so that the page's name does not come
    // to stand for data that was not yet written.
    if (error.empty() && fsync(fd) != 0)
        error = std::string("write failed: ") + std::strerror(errno);
    // Closed even after an earlier failure, to release the descriptor; the first error is the one
    // kept for the message.
    if (close(fd) != 0 && error.empty())
        error = std::string("write failed: ") + std::strerror(errno);
    if (error.empty() && rename(name.data(), path_.c_str()) != 0)
        error = std::string("cannot rename the new page over it: ") + std::strerror(errno);
    // Blocked again so that no handler runs between the rename or unlink and the clearing of
    // g_temp, when the recorded name is no longer this call's file. old_mask is refilled with the
    // same mask that was restored after mkstemp.
    sigprocmask(SIG_BLOCK, &block, &old_mask);
    if (!error.empty())
        unlink(name.data());
    g_temp[0] = 0;
    sigaction(SIGTERM, &old_term, nullptr);
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGHUP, &old_hup, nullptr);
    sigaction(SIGXFSZ, &old_xfsz, nullptr);
    // Comes last: a signal still pending now meets the caller's own handler, with g_temp already
    // empty.
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    // Thrown only after the signal state is restored. An error means the rename did not happen, so
    // a file found at the path is the old one.
    if (!error.empty())
        throw InputError(path_ + ": " + error + "; the page was not written" +
                         (access(path_.c_str(), F_OK) == 0 ? " and the old file is as it was" : ""));
}

}  // namespace dmiscan::diag
