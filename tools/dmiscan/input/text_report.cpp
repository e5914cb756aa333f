// Rebuilding a structure table from dmidecode's text output (input/text_report.h).
#include "input/text_report.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "fw/firmware.h"
#include "fw/text.h"
#include "inventory/text_fields.h"

namespace dmiscan {

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kNoAddressTable = 0x20;  // where --from-dump reports (no "Table at") put it

constexpr std::string_view kNoEntryPoint = "# No SMBIOS nor DMI entry point found, sorry.";
constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr size_t kPreambleBytes = 4096;  // where the "# dmidecode" line must begin

bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool eat(std::string_view &s, std::string_view p)
{
    if (!starts(s, p))
        return false;
    s.remove_prefix(p.size());
    return true;
}

int digit(char c, int base)
{
    if (base == 16)
        return fw::hex_digit(c);
    return c >= '0' && c <= '9' ? c - '0' : -1;
}

// Unsigned number in base 10 or 16 at the front of s; advances s.
std::optional<uint64_t> number(std::string_view &s, int base)
{
    size_t i = 0;
    uint64_t v = 0;
    for (; i < s.size(); i++) {
        const int d = digit(s[i], base);
        if (d < 0)
            break;
        if (v > (UINT64_MAX - unsigned(d)) / unsigned(base))
            return std::nullopt;
        v = v * unsigned(base) + unsigned(d);
    }
    if (i == 0)
        return std::nullopt;
    s.remove_prefix(i);
    return v;
}

// "# dmidecode 3.3": the version keeps a note about dmidecode from passing for a report.
bool is_report_start(std::string_view line)
{
    return eat(line, "# dmidecode ") && !line.empty() && line[0] >= '0' && line[0] <= '9';
}

// "Handle 0x0002, DMI type 2, 15 bytes"
struct Header {
    uint8_t type = 0;
    uint16_t handle = 0;
    unsigned length = 0;
};
// fw::hex_digit of every byte, looked up: a row's digits without a branch each.
constexpr std::array<int8_t, 256> kHexValue = [] {
    std::array<int8_t, 256> t{};
    for (size_t c = 0; c < t.size(); c++)
        t[c] = int8_t(fw::hex_digit(char(c)));
    return t;
}();

// "Handle 0x0002, DMI type 2, 15 bytes", read by hand: it starts every
// structure, and the words around its three numbers are fixed.
class HandleLine {
public:
    explicit HandleLine(std::string_view s) : s_(s) {}

    std::optional<Header> read()
    {
        unsigned h, t, l;
        if (!word("Handle 0x") || !hex(h) || !word(", DMI type ") || !dec(t) || !word(", ") || !dec(l) ||
            !word(" bytes"))
            return std::nullopt;
        return Header{uint8_t(t), uint16_t(h), l};
    }

private:
    template <size_t N>
    bool word(const char (&w)[N])
    {
        if (s_.size() - i_ < N - 1 || std::memcmp(s_.data() + i_, w, N - 1) != 0)
            return false;
        i_ += N - 1;
        return true;
    }
    // A handle: up to 0xffff.
    bool hex(unsigned &v)
    {
        const size_t from = i_;
        v = 0;
        for (int d; i_ < s_.size() && (d = kHexValue[uint8_t(s_[i_])]) >= 0; i_++)
            if ((v = v * 16 + unsigned(d)) > 0xffff)
                return false;
        return i_ > from;
    }
    // A type or a length: up to 255.
    bool dec(unsigned &v)
    {
        const size_t from = i_;
        v = 0;
        for (unsigned d; i_ < s_.size() && (d = unsigned(s_[i_] - '0')) < 10; i_++)
            if ((v = v * 10 + d) > 255)
                return false;
        return i_ > from;
    }

    std::string_view s_;
    size_t i_ = 0;
};

// A row of "Header and Data" or of -u strings: 1 to 16 two-digit hex bytes
// separated by single blanks, into row; how many, 0 when it is no such row.
size_t hex_row(std::string_view s, uint8_t (&row)[16])
{
    const size_t n = (s.size() + 1) / 3;
    if (n == 0 || n > 16 || s.size() != n * 3 - 1)
        return 0;
    // Negative once a digit is not one; nonzero once a separator is not a blank.
    int bad = 0;
    unsigned gaps = 0;
    const auto *p = reinterpret_cast<const uint8_t *>(s.data());
    for (size_t i = 0; i < n; i++, p += 3) {
        const int hi = kHexValue[p[0]], lo = kHexValue[p[1]];
        bad |= hi | lo;
        row[i] = uint8_t(unsigned(hi) << 4 | unsigned(lo));  // a bad row is not kept
        if (i + 1 < n)
            gaps |= p[2] ^ unsigned(' ');
    }
    return bad < 0 || gaps ? 0 : n;
}

// The table being rebuilt, written in place: its bytes, and room behind
// them grown by doubling, so that bytes and strings are appended without a
// call each. The vector is cut to the bytes by done().
class TableOut {
public:
    // t's bytes so far: its first n (all of them by default), the rest room.
    explicit TableOut(Bytes &t) : t_(t), n_(t.size()) {}
    TableOut(Bytes &t, size_t n) : t_(t), n_(n) {}

    size_t size() const { return n_; }
    uint8_t *data() { return t_.data(); }
    void room(size_t k)
    {
        if (t_.size() - n_ < k)
            t_.resize(std::max(2 * t_.size(), n_ + k));
    }
    // Appends k bytes, left for the caller to write.
    uint8_t *grow(size_t k)
    {
        room(k);
        uint8_t *p = t_.data() + n_;
        n_ += k;
        return p;
    }
    void append(const void *p, size_t k) { std::memcpy(grow(k), p, k); }
    void zeros(size_t k) { std::memset(grow(k), 0, k); }
    void push(uint8_t b) { *grow(1) = b; }
    // A row's bytes: the whole 16 copied (room for them made), n kept.
    void row(const uint8_t (&r)[16], size_t n)
    {
        room(sizeof r);
        std::memcpy(t_.data() + n_, r, sizeof r);
        n_ += n;
    }
    void cut(size_t k) { n_ = k; }
    void done() { t_.resize(n_); }

private:
    Bytes &t_;
    size_t n_;
};

// Whether `raw` is a string (no NUL inside) and `text` is what dmidecode
// prints for it: its bytes below 0x20 and 0x7F as '.'.
bool prints_as(std::string_view raw, std::string_view text)
{
    if (raw.size() != text.size())
        return false;
    for (size_t i = 0; i < raw.size(); i++) {
        const uint8_t c = uint8_t(raw[i]);
        if (c == 0 || (c < 32 || c == 127 ? '.' : char(c)) != text[i])
            return false;
    }
    return true;
}

// "SMBIOS 3.3.0 present." / "SMBIOS 2.8 present." / "Legacy DMI 2.0 present."
bool presence(std::string_view s, bool *legacy, unsigned *major, unsigned *minor)
{
    *legacy = eat(s, "Legacy DMI ");
    if (!*legacy && !eat(s, "SMBIOS "))
        return false;
    const auto a = number(s, 10);
    if (!a || !eat(s, "."))
        return false;
    const auto b = number(s, 10);
    if (!b)
        return false;
    if (eat(s, ".") && !number(s, 10))
        return false;
    if (s != " present.")
        return false;
    *major = unsigned(std::min<uint64_t>(*a, 255));
    *minor = unsigned(std::min<uint64_t>(*b, 255));
    return true;
}

// Where the newlines (bit i: byte i is '\n') and any NUL lie among the 64
// bytes at p: the one formula the line reader finds line ends with, 16
// bytes at a compare where the target has them.
struct BlockMarks {
    uint64_t newlines;
    bool nul;
};
inline BlockMarks block_marks(const char *p)
{
#if defined(__SSE2__)
    const auto at = [p](int k) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * k)); };
    const __m128i a = at(0), b = at(1), c = at(2), d = at(3);
    const __m128i nl = _mm_set1_epi8('\n');
    const auto lines = [nl](__m128i v) { return uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, nl)))); };
    // A NUL is the least byte there can be.
    const __m128i least = _mm_min_epu8(_mm_min_epu8(a, b), _mm_min_epu8(c, d));
    return {lines(a) | lines(b) << 16 | lines(c) << 32 | lines(d) << 48,
            _mm_movemask_epi8(_mm_cmpeq_epi8(least, _mm_setzero_si128())) != 0};
#else
    BlockMarks m{0, false};
    for (unsigned i = 0; i < 64; i++) {
        m.newlines |= uint64_t(p[i] == '\n') << i;
        m.nul = m.nul || p[i] == '\0';
    }
    return m;
#endif
}

// The lines of a text, each without its line end (LF, or CR LF: a report
// saved on another system), in one pass: the newlines of 64 bytes at a
// time are found at once (block_marks), and each line is a view between
// two of them. Whether a NUL lies among the bytes looked at is kept.
class Lines {
public:
    // The lines of text from offset `from` on.
    explicit Lines(std::string_view text, size_t from = 0)
        : p_(text.data()), n_(text.size()), pos_(from), block_(from)
    {
        load();
    }

    bool next(std::string_view &line)
    {
        if (pos_ >= n_)
            return false;
        size_t end = n_;
        for (;;) {
            if (newlines_) {
                end = block_ + size_t(__builtin_ctzll(newlines_));
                newlines_ &= newlines_ - 1;
                break;
            }
            block_ += 64;
            if (block_ >= n_)
                break;
            load();
        }
        line = std::string_view(p_ + pos_, end - pos_);
        pos_ = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        return true;
    }

    size_t pos() const { return pos_; }  // where the next line begins
    bool nul() const { return nul_; }    // a NUL byte among the bytes looked at
    // The bytes past the block being read: not yet looked at.
    std::string_view unseen() const
    {
        const size_t from = std::min(block_ + 64, n_);
        return std::string_view(p_ + from, n_ - from);
    }

private:
    void load()
    {
        if (block_ >= n_)
            return;
        BlockMarks m;
        if (n_ - block_ >= 64) {
            m = block_marks(p_ + block_);
        } else {
            // The last bytes, padded with blanks: no line end, no NUL.
            char tail[64];
            std::memset(tail, ' ', sizeof tail);
            std::memcpy(tail, p_ + block_, n_ - block_);
            m = block_marks(tail);
        }
        newlines_ = m.newlines;
        nul_ = nul_ || m.nul;
    }

    const char *p_;
    size_t n_;
    size_t pos_;
    size_t block_;           // the first byte of the block newlines_ covers
    uint64_t newlines_ = 0;  // the newlines of that block not yet taken
    bool nul_ = false;
};

// What a structure needs until its end (its string rows, its field lines)
// as views into the text, and the room its rebuild works in: kept for the
// process, so neither a line nor a structure nor a report costs an
// allocation once the first reports have been read.
struct Scratch {
    std::vector<std::string_view> string_rows;
    inventory::FieldLines field_lines;  // "Label: value" at depth 1, in order
    Bytes area;                         // the formatted area, for rebuild_fields
    std::vector<std::string> field_strings;
    Bytes set;  // hex_strings' result
};

// One report, rebuilt line by line. A structure's bytes go straight into
// the table, which is given its room once, before the first structure.
class Report {
public:
    Report(RebuiltMachine &out, size_t text_size) : r_(out), t_(out.table), text_size_(text_size)
    {
        static thread_local Scratch scratch;
        k_ = &scratch;
        r_.exact = true;
    }

    // A line of the report (its "# dmidecode" line excepted).
    void line(std::string_view l)
    {
        if (l.empty()) {
            block_ = Block::None;
            return;
        }
        if (l[0] == '\t') {
            if (!open_)
                return;
            if (l.size() > 1 && l[1] == '\t')
                return nested(l.substr(2));
            block_ = Block::None;
            return field(l.substr(1));
        }
        if (l[0] == 'H') {
            if (const auto h = HandleLine(l).read()) {
                close();
                begin(*h);
                return;
            }
        }
        block_ = Block::None;
        if (!open_ && r_.structures == 0)
            head(l);
    }

    // The report's end: its last structure and its entry point.
    void finish();

private:
    enum class Block { None, Data, Strings };

    // Lines before the first structure: the presence line, the table's address and size.
    void head(std::string_view l)
    {
        std::string_view s = l;
        if (!seen_presence_ && presence(l, &legacy_, &major_, &minor_)) {
            seen_presence_ = true;
        } else if (eat(s, "Table at 0x")) {
            address_ = number(s, 16);
        } else if (const auto n = number(s, 10); n && eat(s, " structures occupying ")) {
            counted_ = true;
            occupying_ = number(s, 10).value_or(0);
        } else if (l == kNoEntryPoint) {
            no_entry_point_ = true;
        }
    }

    void begin(const Header &h)
    {
        if (r_.structures == 0)
            reserve_table();
        open_ = true;
        h_ = h;
        start_ = t_.size();
        block_ = Block::None;
        saw_data_ = false;
        rows_ = 0;
        bad_row_ = 0;
        k_->string_rows.clear();
        k_->field_lines.clear();
        fields_wanted_ = inventory::rebuilds(h.type);
    }

    // The table's room: the size the report says the firmware's table has,
    // else a third of the text (a -u report prints about five bytes a table
    // byte, a plain one about nine); never more than the text.
    void reserve_table()
    {
        const size_t guess = occupying_ ? size_t(std::min<uint64_t>(occupying_, text_size_)) : text_size_ / 3;
        t_.room(guess + 64);
    }

    // A line at depth 1: a block's title or a decoded field.
    void field(std::string_view l)
    {
        if (l == "Header and Data:") {
            block_ = Block::Data;
            saw_data_ = true;
            return;
        }
        if (l == "Strings:") {
            block_ = Block::Strings;
            return;
        }
        if (!fields_wanted_)
            return;
        const size_t colon = l.find(": ");
        if (colon != std::string_view::npos)
            k_->field_lines.emplace_back(l.substr(0, colon), l.substr(colon + 2));
    }

    // A line at depth 2 or more: a row of the block it stands in.
    void nested(std::string_view l)
    {
        if (block_ == Block::None)
            return;
        while (!l.empty() && l[0] == '\t')
            l.remove_prefix(1);
        if (block_ == Block::Strings) {
            k_->string_rows.push_back(l);
            return;
        }
        rows_++;
        const size_t held = t_.size() - start_;
        uint8_t row[16];
        if (const size_t n = hex_row(l, row)) {
            t_.row(row, n);
            return;
        }
        if (held >= h_.length)
            return;  // a line past the bytes the Handle line counts
        // A damaged row: its place kept as zeros (rows are 16 bytes, the
        // last the rest), the rows after it still at their offsets.
        if (!bad_row_) {
            bad_row_ = rows_;
            bad_text_ = l;
        }
        t_.zeros(std::min<size_t>(16, h_.length - held));
    }

    // The version the entry point will carry, known once the head is read.
    inventory::Version version() const
    {
        inventory::Version v;
        v.major = uint8_t(major_);
        v.minor = uint8_t(minor_);
        v.three = !(seen_presence_ && (legacy_ || counted_));
        return v;
    }

    std::string where() const
    {
        return r_.name + ": structure " + fw::hex(h_.handle, 4) + " (type " + std::to_string(h_.type) + ")";
    }

    // The -u strings: each as hex rows (its NUL last), then as printed. Into
    // the scratch's set, each string with its NUL (empty ones left out: one
    // would end the set); false when the rows are not such pairs.
    bool hex_strings()
    {
        const std::vector<std::string_view> &rows = k_->string_rows;
        TableOut set(k_->set, 0);
        set_bytes_ = set_strings_ = 0;
        size_t i = 0;
        while (i < rows.size()) {
            const size_t at = set.size();
            for (;;) {
                uint8_t row[16];
                const size_t n = i < rows.size() ? hex_row(rows[i], row) : 0;
                if (!n)
                    return false;
                set.row(row, n);
                i++;
                if (row[n - 1] == 0)
                    break;
            }
            const std::string_view raw(reinterpret_cast<const char *>(set.data() + at), set.size() - at - 1);
            if (i >= rows.size() || !prints_as(raw, rows[i]))
                return false;
            i++;
            if (raw.empty())
                set.cut(at);
            else
                set_strings_++;
        }
        set_bytes_ = set.size();
        return !rows.empty();
    }

    // The structure's end: its formatted area checked, its strings added.
    void close()
    {
        if (!open_)
            return;
        open_ = false;
        const std::vector<std::string_view> &rows = k_->string_rows;
        TableOut &t = t_;
        uint8_t *d = t.data() + start_;
        const size_t held = t.size() - start_;
        if (bad_row_ == 1 && held >= 4) {
            // The header row itself is damaged: the Handle line says what it held.
            d[0] = h_.type;
            d[1] = uint8_t(h_.length);
            d[2] = uint8_t(h_.handle);
            d[3] = uint8_t(h_.handle >> 8);
        }
        const bool data_ok = held >= 4 && held == h_.length && d[0] == h_.type && d[1] == h_.length &&
                             (d[2] | d[3] << 8) == h_.handle;
        if (bad_row_ && data_ok)
            r_.warnings.push_back(where() + ": Header and Data row " + std::to_string(bad_row_) + " is not hex (\"" +
                                  std::string(bad_text_) + "\"); its bytes are rebuilt as zeros");
        else if (saw_data_ && !data_ok)
            r_.warnings.push_back(where() + ": its Header and Data (" + std::to_string(held) +
                                  " bytes) does not agree with its Handle line; rebuilt from the Handle line and "
                                  "the fields it prints");
        const bool strings_exact = !rows.empty() && hex_strings();
        if (!strings_exact && saw_data_ && !rows.empty() && hex_row_like(rows[0]))
            r_.warnings.push_back(where() + ": its Strings are not dmidecode -u's hex and printed pairs; "
                                            "rebuilt from the rows as printed");
        r_.exact = r_.exact && bad_row_ == 0 && data_ok && (rows.empty() || strings_exact);

        size_t strings = 0;
        if (!data_ok) {
            // Rebuilt from the Handle line: its header, zeros behind it.
            const size_t length = std::max(h_.length, 4u);
            t.cut(start_);
            t.zeros(length);
            d = t.data() + start_;
            d[0] = h_.type;
            d[1] = uint8_t(h_.length);
            d[2] = uint8_t(h_.handle);
            d[3] = uint8_t(h_.handle >> 8);
        }
        const auto add = [&](std::string_view s) {
            uint8_t *p = t.grow(s.size() + 1);
            std::memcpy(p, s.data(), s.size());
            p[s.size()] = 0;
            strings++;
        };
        if (strings_exact) {
            t.append(k_->set.data(), set_bytes_);
            strings = set_strings_;
        } else {
            for (std::string_view s : rows)
                if (!s.empty())
                    add(s);
        }
        if (!data_ok && rows.empty() && fields_wanted_) {
            // The fields a plain report prints (no hex): the bytes and strings behind them.
            Bytes &area = k_->area;
            area.assign(t.data() + start_, t.data() + t.size());
            k_->field_strings.clear();
            inventory::rebuild_fields(area, k_->field_strings, k_->field_lines, version());
            std::copy(area.begin(), area.end(), t.data() + start_);
            for (const std::string &s : k_->field_strings)
                if (!s.empty())
                    add(s);
        }
        if (strings == 0)
            t.push(0);
        t.push(0);
        largest_ = std::max(largest_, t.size() - start_);
        r_.structures++;
    }

    static bool hex_row_like(std::string_view s)
    {
        uint8_t row[16];
        return hex_row(s, row) != 0;
    }

    RebuiltMachine &r_;
    TableOut t_;  // r_.table, until finish()
    const size_t text_size_;  // the whole text's: a bound on the table's room
    Scratch *k_;
    bool seen_presence_ = false, legacy_ = false, counted_ = false, no_entry_point_ = false;
    unsigned major_ = 0, minor_ = 0;
    std::optional<uint64_t> address_;
    uint64_t occupying_ = 0;  // "N structures occupying M bytes.": M
    size_t largest_ = 0;

    // The structure being read.
    bool open_ = false;
    Header h_;
    size_t start_ = 0;  // its first byte in the table
    Block block_ = Block::None;
    bool saw_data_ = false;
    size_t rows_ = 0, bad_row_ = 0;  // Header and Data rows; the first damaged one's number
    std::string_view bad_text_;
    bool fields_wanted_ = false;  // the type has fields rebuild_fields writes
    size_t set_bytes_ = 0, set_strings_ = 0;  // the scratch's set: its bytes, its strings
};

void Report::finish()
{
    close();
    t_.done();
    if (r_.structures == 0) {
        if (no_entry_point_)
            return;  // a machine without tables: no entry point
        throw InputError(r_.name + ": dmidecode's text output listing no structure (no \"Handle 0x...\" line)");
    }
    r_.table_address = address_.value_or(kNoAddressTable);
    if (r_.table_address > UINT64_MAX - r_.table.size())
        throw InputError(r_.name + ": its table address runs past the end of the physical address space");

    const bool two = seen_presence_ && (legacy_ || counted_);
    if (two) {
        if (r_.table.size() > 0xffff || r_.structures > 0xffff)
            throw InputError(r_.name + ": the rebuilt table (" + std::to_string(r_.table.size()) + " bytes, " +
                             std::to_string(r_.structures) + " structures) does not fit an SMBIOS 2 entry point");
        if (r_.table_address > 0xffffffff) {
            // Printed through a kernel mapping or sign-extended: the firmware's
            // 32-bit address is its low half, where the table fits below 4 GiB.
            const uint64_t low = r_.table_address & 0xffffffff;
            const uint64_t at = low + r_.table.size() <= 0x100000000 ? low : kNoAddressTable;
            r_.warnings.push_back(r_.name + ": the table address " + fw::hex(r_.table_address) +
                                  " does not fit an SMBIOS 2 entry point; the table is rebuilt at " + fw::hex(at));
            r_.table_address = at;
        }
        fw::DmiEp dmi;
        dmi.size = uint16_t(r_.table.size());
        dmi.address = uint32_t(r_.table_address);
        dmi.num_structures = uint16_t(r_.structures);
        dmi.revision = major_ < 16 && minor_ < 16 ? uint8_t(major_ << 4 | minor_) : 0;
        if (legacy_) {
            r_.entry_point = dmi.bytes();
        } else {
            fw::SmbiosEp ep;
            ep.major = uint8_t(major_);
            ep.minor = uint8_t(minor_);
            ep.max_size = uint16_t(std::min<size_t>(largest_, 0xffff));
            ep.dmi = dmi;
            r_.entry_point = ep.bytes();
        }
    } else {
        if (r_.table.size() > 0xffffffff)
            throw InputError(r_.name + ": the rebuilt table is too large for an entry point");
        fw::Smbios3Ep ep;
        if (seen_presence_) {
            ep.major = uint8_t(major_);
            ep.minor = uint8_t(minor_);
        }
        ep.max_size = uint32_t(r_.table.size());
        ep.address = r_.table_address;
        r_.entry_point = ep.bytes();
    }
}

// Where the first report begins: the text past an optional byte-order
// mark, the offset in it of the line after the "# dmidecode" line, and the
// lines before that one (the preamble). False when there is none within the
// first kPreambleLines lines. nul: whether a NUL lies among the bytes looked
// at, which take in every byte before start.
bool find_start(std::string_view &text, size_t &start, std::vector<std::string_view> *preamble, bool *nul = nullptr)
{
    eat(text, kBom);
    Lines lines(text);
    std::string_view l;
    for (size_t i = 0; i <= kPreambleLines && lines.pos() < kPreambleBytes && lines.next(l); i++) {
        if (is_report_start(l)) {
            start = lines.pos();
            if (nul)
                *nul = lines.nul();
            return true;
        }
        if (l.find('\0') != std::string_view::npos)
            return false;
        if (preamble)
            preamble->push_back(l);
    }
    return false;
}

}  // namespace

bool is_text_report(const uint8_t *b, size_t n)
{
    // Only the first lines are looked at: a binary file is not scanned whole.
    std::string_view head(reinterpret_cast<const char *>(b), std::min(n, kPreambleBytes + 64));
    size_t start;
    return find_start(head, start, nullptr);
}

void for_each_report(const std::string &name, std::string_view text,
                     const std::function<void(RebuiltMachine &)> &on_report,
                     const std::function<void(const InputError &)> &on_error)
{
    const auto refuse = [&](const std::string &source, const std::string &message) {
        InputError e(message);
        e.source = source;
        on_error(e);
    };
    std::string_view body = text;
    size_t start;
    std::vector<std::string_view> preamble;
    bool head_nul = false;  // in the "# dmidecode" line, or in what the reader below does not look at again
    if (!find_start(body, start, &preamble, &head_nul))
        return refuse(name, name + ": not dmidecode's text output (no \"# dmidecode\" line among its first lines)");
    Lines lines(body, start);
    for (size_t n = 1;; n++) {
        RebuiltMachine r;
        r.name = n == 1 ? name : name + "#" + std::to_string(n);
        for (size_t i = 0; i < preamble.size(); i++)
            r.warnings.push_back(name + ": line " + std::to_string(i + 1) +
                                 " is not dmidecode's (another program's, before the report): " + std::string(preamble[i]));
        preamble.clear();
        Report report(r, text.size());
        std::string_view l;
        bool more = false;
        while (lines.next(l)) {
            if (!l.empty() && l[0] == '#' && is_report_start(l)) {
                more = true;
                break;
            }
            report.line(l);
        }
        // A NUL anywhere refuses the whole file. The line readers say whether
        // one was among the bytes they looked at; the bytes not reached when
        // the first report ends are looked at before that report is handed on.
        if (n == 1 && (head_nul || lines.nul() || std::memchr(lines.unseen().data(), 0, lines.unseen().size())))
            return refuse(name, name + ": a NUL byte in dmidecode's text output; not a text file");
        std::optional<InputError> error;
        try {
            report.finish();
        } catch (const InputError &e) {
            error = e;
            error->source = r.name;
        }
        if (error)
            on_error(*error);
        else
            on_report(r);
        if (!more)
            return;
    }
}

RebuiltMachine rebuild_from_text(const std::string &name, const std::vector<uint8_t> &bytes)
{
    std::optional<RebuiltMachine> one;
    std::optional<InputError> error;
    size_t reports = 0;
    for_each_report(
        name, std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()),
        [&](RebuiltMachine &r) {
            if (!reports++)
                one = std::move(r);
        },
        [&](const InputError &e) {
            if (!reports++)
                error = e;
        });
    if (reports > 1)
        throw InputError(name + ": holds " + std::to_string(reports) +
                         " dmidecode reports; read as a source, each is a machine");
    if (error)
        throw *error;
    return std::move(*one);
}

}  // namespace dmiscan
