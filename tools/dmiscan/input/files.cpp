// Reading inputs: files, streams, compressed files and tar archives.
#include "input/files.h"

#include <archive.h>
#include <archive_entry.h>
#include <lzma.h>
#include <zlib.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>

#include "input/error.h"
#include "input/text_report.h"

namespace dmiscan {

namespace {

using Bytes = std::vector<uint8_t>;

// Enough to see every magic number and the tar header's "ustar" at 257.
constexpr size_t kHead = 512;
// A regular file up to this size is read in one call (a dump is a few KiB).
constexpr uint64_t kWholeRead = 1 << 20;
// The first read of a file the listing called regular, its size unknown:
// a 2.x table's most and its header.
constexpr size_t kListedRead = (64 << 10) + 4096;

std::string display(const std::string &path) { return path == kStdin ? "<stdin>" : path; }

std::string too_large(const std::string &name)
{
    return name + ": larger than " + std::to_string(kMaxInput >> 20) + " MiB, not a firmware image";
}

std::string out_of_memory(const std::string &name) { return name + ": out of memory while reading it"; }

std::string type_problem(mode_t mode)
{
    if (S_ISDIR(mode))
        return "is a directory";
    if (S_ISSOCK(mode))
        return "is a socket, not a file or a stream";
    return "is not a regular file";
}

// An open input: the bytes read so far that nobody consumed (the head), then
// the rest of the descriptor.
struct Stream {
    std::string name;
    int fd = -1;
    bool own = false;
    bool regular = false;
    uint64_t size = 0;  // regular files: st_size
    Bytes head;
    size_t head_at = 0;
    bool eof = false;

    Stream() = default;
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;
    ~Stream()
    {
        if (own && fd >= 0)
            close(fd);
    }

    // One read(2) into buf, EINTR retried; 0 at the end.
    size_t read_some(uint8_t *buf, size_t n)
    {
        if (eof || n == 0)
            return 0;
        for (;;) {
            const ssize_t got = ::read(fd, buf, n);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                throw InputError(name + ": cannot read: " + std::strerror(errno));
            if (got == 0)
                eof = true;
            return size_t(got);
        }
    }

    // Fills the head to `want` bytes or the end of the input. A regular
    // file's short read is its end: no further call is needed to learn it.
    void fill_head(size_t want)
    {
        if (head.empty() && want <= kWholeRead && !eof) {
            // The first read goes through a buffer kept for the process, then
            // into head at its size: the bytes are written once, not zeroed first.
            static thread_local Bytes scratch;
            if (scratch.size() < want)
                scratch.resize(want);
            const size_t got = read_some(scratch.data(), want);
            head.assign(scratch.data(), scratch.data() + got);
            if (regular && got < want)
                eof = true;
        }
        while (head.size() < want && !eof) {
            const size_t at = head.size();
            head.resize(want);
            const size_t got = read_some(head.data() + at, want - at);
            head.resize(at + got);
            if (regular && got < want - at)
                eof = true;
        }
    }

    // The unconsumed head and then everything else, capped.
    Bytes rest()
    {
        Bytes out = std::move(head);
        if (head_at)
            out.erase(out.begin(), out.begin() + long(head_at));
        head.clear();
        head_at = 0;
        const size_t chunk = 65536;
        // A regular file's size is known: one allocation of it, not a
        // doubling vector holding up to twice the bytes.
        if (regular && !eof && size > out.size() && size <= kMaxInput)
            out.reserve(size_t(size) + chunk);
        while (!eof) {
            if (out.size() > kMaxInput)
                break;
            const size_t at = out.size();
            out.resize(at + chunk);
            out.resize(at + read_some(out.data() + at, chunk));
        }
        if (out.size() > kMaxInput)
            throw InputError(too_large(name));
        return out;
    }
};

void open_stream(Stream &s, const std::string &path, bool listed_regular = false)
{
    s.name = display(path);
    struct stat st;
    if (path == kStdin) {
        s.fd = STDIN_FILENO;
        if (fstat(s.fd, &st) != 0)
            throw InputError(s.name + ": cannot read: " + std::strerror(errno));
    } else {
        // Opened first and its type read from the descriptor: one lookup of
        // the path. A FIFO blocks here until a writer opens it, as with cat.
        s.fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
        if (s.fd < 0) {
            // A socket cannot be opened at all, a directory maybe not: said by type.
            const int err = errno;
            if (stat(path.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISSOCK(st.st_mode)))
                throw InputError(s.name + ": " + type_problem(st.st_mode));
            throw InputError(s.name + ": cannot read: " + std::strerror(err));
        }
        s.own = true;
        if (listed_regular) {
            // The listing's word for the type; its size is what one read
            // finds. Only a file that fills the read is asked for its size.
            s.regular = true;
            s.fill_head(kListedRead);
            if (s.head.size() < kListedRead)
                return;
        }
        if (fstat(s.fd, &st) != 0)
            throw InputError(s.name + ": cannot read: " + std::strerror(errno));
    }
    if (S_ISDIR(st.st_mode) || S_ISSOCK(st.st_mode))
        throw InputError(s.name + ": " + type_problem(st.st_mode));
    s.regular = S_ISREG(st.st_mode);
    s.size = uint64_t(st.st_size);
    if (s.regular && s.size > kMaxInput) {
        // A file that large can still be an archive of many machines, read as a stream.
        s.fill_head(std::max(kHead, s.head.size()));
        if (container_of(s.head.data(), s.head.size()) == Container::Plain)
            throw InputError(too_large(s.name));
        return;
    }
    // sysfs files report a size of 4096 whatever they hold: read to the end
    // rather than trusting st_size; one byte more than st_size lets a short
    // read end a regular file without a further call.
    s.fill_head(s.regular && s.size < kWholeRead ? size_t(s.size) + 1 : kHead);
}

// --- libarchive -----------------------------------------------------------------

// libarchive is loaded the first time a compressed file or an archive is
// read, not at start-up: loading it and the dozen libraries it pulls in
// (ICU among them) added 2 ms to every run, a run over one plain dump too.
static_assert(ARCHIVE_VERSION_NUMBER >= 3000000 && ARCHIVE_VERSION_NUMBER < 4000000,
              "libarchive 3 is libarchive.so.13");
constexpr char kArchiveSoname[] = "libarchive.so.13";

// The libarchive functions used here, each called through lib().NAME.
#define DMISCAN_ARCHIVE_FUNCTIONS(X) \
    X(error_string) \
    X(read_free) \
    X(set_error) \
    X(read_new) \
    X(read_support_filter_all) \
    X(read_support_format_all) \
    X(read_support_format_raw) \
    X(read_open_memory) \
    X(read_open) \
    X(read_data) \
    X(read_next_header) \
    X(format) \
    X(entry_pathname) \
    X(entry_hardlink) \
    X(entry_filetype) \
    X(entry_size_is_set) \
    X(entry_size)

struct ArchiveLib {
#define DMISCAN_ARCHIVE_FIELD(name) decltype(&::archive_##name) name;
    DMISCAN_ARCHIVE_FUNCTIONS(DMISCAN_ARCHIVE_FIELD)
#undef DMISCAN_ARCHIVE_FIELD
};

struct LoadedArchiveLib {
    ArchiveLib fns{};
    std::string error;  // why it could not be loaded; empty when it was
};

const LoadedArchiveLib &loaded_archive_lib()
{
    static const LoadedArchiveLib loaded = [] {
        LoadedArchiveLib r;
        void *h = dlopen(kArchiveSoname, RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            const char *why = dlerror();
            r.error = why ? why : kArchiveSoname;
            return r;
        }
        ArchiveLib &l = r.fns;
        auto load = [&](auto &fn, const char *name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(h, name));
            if (!fn && r.error.empty())
                r.error = std::string(kArchiveSoname) + " has no " + name;
        };
#define DMISCAN_ARCHIVE_LOAD(name) load(l.name, "archive_" #name);
        DMISCAN_ARCHIVE_FUNCTIONS(DMISCAN_ARCHIVE_LOAD)
#undef DMISCAN_ARCHIVE_LOAD
        return r;
    }();
    return loaded;
}
#undef DMISCAN_ARCHIVE_FUNCTIONS

// Before the first libarchive call for an input: the library, or an error
// naming the input.
void need_archive_lib(const std::string &name)
{
    const LoadedArchiveLib &l = loaded_archive_lib();
    if (!l.error.empty())
        throw InputError(name + ": compressed or a tar archive, and libarchive cannot be loaded: " + l.error);
}

// Only after need_archive_lib succeeded.
const ArchiveLib &lib() { return loaded_archive_lib().fns; }

// libarchive's words for its last error; it has none for some failures.
std::string error_of(archive *a)
{
    const char *e = lib().error_string(a);
    return e && *e ? e : "damaged or unreadable archive";
}

struct ArchiveDeleter {
    void operator()(archive *a) const { lib().read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

struct Feed {
    Stream *stream = nullptr;
    Bytes buf = Bytes(65536);
    std::string error;  // a read error, reported instead of libarchive's words
};

la_ssize_t feed_read(archive *a, void *client, const void **out)
{
    Feed &f = *static_cast<Feed *>(client);
    Stream &s = *f.stream;
    if (s.head_at < s.head.size()) {
        *out = s.head.data() + s.head_at;
        const size_t n = s.head.size() - s.head_at;
        s.head_at = s.head.size();
        return la_ssize_t(n);
    }
    try {
        *out = f.buf.data();
        return la_ssize_t(s.read_some(f.buf.data(), f.buf.size()));
    } catch (const InputError &e) {
        f.error = e.what();
        lib().set_error(a, EIO, "%s", e.what());
        return -1;
    }
}

// What libarchive is asked to read: a compressed stream as it is (what it
// holds is judged here, by content), or an archive in any format it reads.
enum class Format { Raw, Archive };

ArchivePtr new_archive(const std::string &name, Format format)
{
    need_archive_lib(name);
    ArchivePtr a(lib().read_new());
    if (!a)
        throw InputError(name + ": out of memory");
    if (format == Format::Raw) {
        lib().read_support_filter_all(a.get());
        lib().read_support_format_raw(a.get());
    } else {
        lib().read_support_format_all(a.get());  // tar, zip, cpio, 7z, ar, ...: container_of chose by magic
    }
    return a;
}

ArchivePtr open_archive(Feed &feed, Format format)
{
    ArchivePtr a = new_archive(feed.stream->name, format);
    if (lib().read_open(a.get(), &feed, nullptr, feed_read, nullptr) != ARCHIVE_OK)
        throw InputError(feed.error.empty() ? feed.stream->name + ": " + error_of(a.get()) : feed.error);
    return a;
}

std::string archive_problem(archive *a, const std::string &stream_error, const std::string &name)
{
    if (!stream_error.empty())
        return stream_error;
    return name + ": " + error_of(a);
}

// libarchive could not give an entry's bytes: the archive is damaged or cut
// short there (or the stream failed), and what follows cannot be trusted.
struct ReadFailure : InputError {
    using InputError::InputError;
};

// The message without the "NAME: " it starts with.
std::string reason(const std::string &message, const std::string &name)
{
    const std::string prefix = name + ": ";
    return message.compare(0, prefix.size(), prefix) == 0 ? message.substr(prefix.size()) : message;
}

// The current entry's data after `out` (bytes of it read already), capped;
// up to `want` bytes in all when want is set.
Bytes entry_data(archive *a, const std::string &stream_error, const std::string &name, Bytes out = {},
                 size_t want = SIZE_MAX)
{
    for (;;) {
        size_t chunk = std::min<size_t>(65536, want - out.size());
        if (chunk == 0)
            break;
        const size_t at = out.size();
        // Within the room reserved, while there is some: growing past it
        // only for bytes that are really there.
        if (out.capacity() > at)
            chunk = std::min(chunk, out.capacity() - at);
        out.resize(at + chunk);
        const la_ssize_t n = lib().read_data(a, out.data() + at, chunk);
        if (n < 0)
            throw ReadFailure(archive_problem(a, stream_error, name));
        out.resize(at + size_t(n));
        if (n == 0)
            break;
        if (out.size() > kMaxInput)
            throw InputError(too_large(name));
    }
    return out;
}

// A tar archive read out of a compressed stream already opened raw: the
// head of its content, peeked to tell a tar from a machine, then the rest.
// gzip and xz are decoded here, through zlib and liblzma (loaded when first
// needed), not through libarchive's filters: those hand their output on a
// 64 KiB block at a time and drop a block cut short, so a compressed archive
// cut short lost the members of its last block, wholly present or not. This
// hands on every byte decoded up to the cut, then says where it stopped.
class StreamDecoder {
public:
    enum Kind { Gzip, Xz };
    // Null when the library cannot be loaded (libarchive's filter serves then).
    static std::unique_ptr<StreamDecoder> open(Kind kind, Stream &s);
    ~StreamDecoder();
    // Up to n decoded bytes into out, 0 at the end; ReadFailure naming the
    // input and the reason when the data is damaged or ends early.
    size_t read(uint8_t *out, size_t n);

private:
    explicit StreamDecoder(Kind k, Stream &s) : kind_(k), s_(s) {}
    bool fill();  // more compressed input; false at its end
    Kind kind_;
    Stream &s_;
    Bytes in_ = Bytes(65536);
    const uint8_t *next_ = nullptr;
    size_t avail_ = 0;
    bool ended_ = false;  // the stream's last byte decoded
    void *state_ = nullptr;  // z_stream or lzma_stream
};

struct ZlibFns {
    int (*inflateInit2_)(z_stream *, int, const char *, int);
    int (*inflate)(z_stream *, int);
    int (*inflateEnd)(z_stream *);
    int (*inflateReset)(z_stream *);
};
struct LzmaFns {
    lzma_ret (*stream_decoder)(lzma_stream *, uint64_t, uint32_t);
    lzma_ret (*code)(lzma_stream *, lzma_action);
    void (*end)(lzma_stream *);
};

template <class Fns>
const Fns *load_fns(const char *soname, std::initializer_list<const char *> names)
{
    void *h = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!h)
        return nullptr;
    static_assert(sizeof(Fns) % sizeof(void *) == 0);
    auto *fns = new Fns;
    void **slot = reinterpret_cast<void **>(fns);
    for (const char *n : names) {
        if (!(*slot++ = dlsym(h, n))) {
            delete fns;
            return nullptr;
        }
    }
    return fns;
}

const ZlibFns *zlib_fns()
{
    static const ZlibFns *f = load_fns<ZlibFns>("libz.so.1", {"inflateInit2_", "inflate", "inflateEnd", "inflateReset"});
    return f;
}

const LzmaFns *lzma_fns()
{
    static const LzmaFns *f = load_fns<LzmaFns>("liblzma.so.5", {"lzma_stream_decoder", "lzma_code", "lzma_end"});
    return f;
}

std::unique_ptr<StreamDecoder> StreamDecoder::open(Kind kind, Stream &s)
{
    std::unique_ptr<StreamDecoder> d(new StreamDecoder(kind, s));
    if (kind == Gzip) {
        const ZlibFns *z = zlib_fns();
        if (!z)
            return nullptr;
        auto *zs = new z_stream{};
        if (z->inflateInit2_(zs, 15 + 16, ZLIB_VERSION, int(sizeof(z_stream))) != Z_OK) {
            delete zs;
            return nullptr;
        }
        d->state_ = zs;
    } else {
        const LzmaFns *l = lzma_fns();
        if (!l)
            return nullptr;
        auto *ls = new lzma_stream;
        *ls = LZMA_STREAM_INIT;
        if (l->stream_decoder(ls, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK) {
            delete ls;
            return nullptr;
        }
        d->state_ = ls;
    }
    return d;
}

StreamDecoder::~StreamDecoder()
{
    if (kind_ == Gzip) {
        auto *zs = static_cast<z_stream *>(state_);
        zlib_fns()->inflateEnd(zs);
        delete zs;
    } else {
        auto *ls = static_cast<lzma_stream *>(state_);
        lzma_fns()->end(ls);
        delete ls;
    }
}

bool StreamDecoder::fill()
{
    if (s_.head_at < s_.head.size()) {
        next_ = s_.head.data() + s_.head_at;
        avail_ = s_.head.size() - s_.head_at;
        s_.head_at = s_.head.size();
        return true;
    }
    try {
        avail_ = s_.read_some(in_.data(), in_.size());
    } catch (const InputError &e) {
        throw ReadFailure(e.what());
    }
    next_ = in_.data();
    return avail_ > 0;
}

size_t StreamDecoder::read(uint8_t *out, size_t n)
{
    const char *what = kind_ == Gzip ? "gzip" : "xz";
    size_t got = 0;
    while (got < n && !ended_) {
        if (avail_ == 0 && !fill()) {
            if (kind_ == Xz) {  // the end of the input: what liblzma holds back comes out now
                auto *ls = static_cast<lzma_stream *>(state_);
                ls->next_in = nullptr;
                ls->avail_in = 0;
                ls->next_out = out + got;
                ls->avail_out = n - got;
                const lzma_ret r = lzma_fns()->code(ls, LZMA_FINISH);
                got = n - ls->avail_out;
                if (r == LZMA_STREAM_END) {
                    ended_ = true;
                    break;
                }
                if (r == LZMA_OK && got < n)
                    continue;
                if (r == LZMA_OK)
                    break;
            }
            if (got)
                return got;  // the bytes before the cut first; the cut at the next call
            throw ReadFailure(s_.name + ": truncated " + what + " input");
        }
        if (kind_ == Gzip) {
            auto *zs = static_cast<z_stream *>(state_);
            zs->next_in = const_cast<uint8_t *>(next_);
            zs->avail_in = unsigned(std::min<size_t>(avail_, UINT32_MAX));
            zs->next_out = out + got;
            zs->avail_out = unsigned(n - got);
            const int r = zlib_fns()->inflate(zs, Z_NO_FLUSH);
            next_ = zs->next_in;
            avail_ = zs->avail_in;
            got = n - zs->avail_out;
            if (r == Z_STREAM_END) {
                // Another gzip member may follow, as gzip itself allows.
                if (avail_ == 0 && !fill())
                    ended_ = true;
                else
                    zlib_fns()->inflateReset(zs);
            } else if (r != Z_OK && r != Z_BUF_ERROR) {
                if (got)
                    return got;
                throw ReadFailure(s_.name + ": damaged " + what + " data" + (zs->msg ? std::string(": ") + zs->msg : ""));
            }
        } else {
            auto *ls = static_cast<lzma_stream *>(state_);
            ls->next_in = next_;
            ls->avail_in = avail_;
            ls->next_out = out + got;
            ls->avail_out = n - got;
            const lzma_ret r = lzma_fns()->code(ls, LZMA_RUN);
            next_ = ls->next_in;
            avail_ = ls->avail_in;
            got = n - ls->avail_out;
            if (r == LZMA_STREAM_END) {
                ended_ = true;
            } else if (r != LZMA_OK && r != LZMA_BUF_ERROR) {
                if (got)
                    return got;
                throw ReadFailure(s_.name + ": damaged " + what + " data");
            }
        }
    }
    return got;
}

// n bytes or up to the end, within the cap.
Bytes decoded(StreamDecoder &d, const std::string &name, Bytes out, size_t want = SIZE_MAX)
{
    for (;;) {
        const size_t chunk = std::min<size_t>(65536, want - out.size());
        if (chunk == 0)
            break;
        const size_t at = out.size();
        out.resize(at + chunk);
        const size_t n = d.read(out.data() + at, chunk);
        out.resize(at + n);
        if (n == 0)
            break;
        if (out.size() > kMaxInput)
            throw InputError(too_large(name));
    }
    return out;
}

struct Inner {
    archive *outer = nullptr;
    StreamDecoder *decoder = nullptr;  // else this
    std::string name;
    Bytes head;
    size_t head_at = 0;
    Bytes buf = Bytes(65536);
    const std::string *stream_error = nullptr;  // the outer stream's own read error
    std::string error;  // why the content stopped: the stream's error or the decompressor's
};

la_ssize_t inner_read(archive *a, void *client, const void **out)
{
    Inner &in = *static_cast<Inner *>(client);
    if (in.head_at < in.head.size()) {
        *out = in.head.data() + in.head_at;
        const size_t n = in.head.size() - in.head_at;
        in.head_at = in.head.size();
        return la_ssize_t(n);
    }
    if (in.decoder) {
        try {
            *out = in.buf.data();
            return la_ssize_t(in.decoder->read(in.buf.data(), in.buf.size()));
        } catch (const InputError &e) {
            in.error = e.what();
            lib().set_error(a, EIO, "%s", in.error.c_str());
            return -1;
        }
    }
    const la_ssize_t n = lib().read_data(in.outer, in.buf.data(), in.buf.size());
    if (n < 0) {
        in.error = archive_problem(in.outer, *in.stream_error, in.name);
        lib().set_error(a, EIO, "%s", in.error.c_str());
        return -1;
    }
    *out = in.buf.data();
    return n;
}

std::string fleet_refusal(const std::string &name)
{
    return name + ": an archive holds a fleet (one machine per member); give it as a plain source";
}

// The first entry of a stream opened raw: what it decompresses to.
void raw_entry(archive *a, const std::string &stream_error, const std::string &name)
{
    archive_entry *e;
    const int r = lib().read_next_header(a, &e);
    if (r == ARCHIVE_EOF)
        throw InputError(name + ": compressed, and holds nothing");
    if (r < ARCHIVE_WARN)
        throw InputError(archive_problem(a, stream_error, name));
}

// Decompresses bytes already in memory (a compressed member of a tar).
Bytes decompress(const std::string &name, const Bytes &bytes)
{
    ArchivePtr a = new_archive(name, Format::Raw);
    if (lib().read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        throw InputError(name + ": " + error_of(a.get()));
    raw_entry(a.get(), {}, name);
    Bytes out;
    try {
        out = entry_data(a.get(), {}, name);
    } catch (const ReadFailure &e) {  // the member's own damage: the archive around it reads on
        throw InputError(e.what());
    }
    if (container_of(out.data(), out.size()) == Container::Archive)
        throw InputError(name + ": an archive inside an archive; unpack the outer one");
    return out;
}

}  // namespace

Container container_of(const uint8_t *h, size_t n)
{
    auto is = [&](std::initializer_list<uint8_t> magic) {
        return n >= magic.size() && std::equal(magic.begin(), magic.end(), h);
    };
    if (is({0x1f, 0x8b}) ||                          // gzip
        is({0xfd, '7', 'z', 'X', 'Z', 0x00}) ||      // xz
        is({0x28, 0xb5, 0x2f, 0xfd}) ||              // zstd
        (is({'B', 'Z', 'h'}) && n > 3 && h[3] >= '1' && h[3] <= '9') ||  // bzip2
        is({0x04, 0x22, 0x4d, 0x18}) ||              // lz4
        is({'L', 'Z', 'I', 'P'}))                    // lzip
        return Container::Compressed;
    // A machine's own first bytes come first: a dump whose strings hold
    // "ustar" at 257 is still a dump.
    if (starts_as_machine(h, n))
        return Container::Plain;
    if ((n >= 262 && std::memcmp(h + 257, "ustar", 5) == 0) ||  // tar
        is({'P', 'K', 0x03, 0x04}) || is({'P', 'K', 0x05, 0x06}) ||  // zip, an empty zip
        is({'7', 'z', 0xbc, 0xaf, 0x27, 0x1c}) ||              // 7z
        is({'0', '7', '0', '7', '0'}) ||                       // cpio (odc, newc, crc)
        is({0xc7, 0x71}) || is({0x71, 0xc7}) ||                // cpio (binary)
        is({'!', '<', 'a', 'r', 'c', 'h', '>', '\n'}) ||        // ar
        is({'R', 'a', 'r', '!', 0x1a, 0x07}) ||                // rar
        is({'x', 'a', 'r', '!'}) ||                            // xar
        is({'M', 'S', 'C', 'F'}))                              // cab
        return Container::Archive;
    return Container::Plain;
}

std::vector<uint8_t> read_input(const std::string &path)
{
    Stream s;
    open_stream(s, path);
    return s.rest();
}

bool starts_as_machine(const uint8_t *h, size_t n)
{
    for (const char *anchor : {"_SM3_", "_SM_", "_DMI_"}) {
        const size_t len = std::strlen(anchor);
        if (n >= len && std::memcmp(h, anchor, len) == 0)
            return true;
    }
    return is_text_report(h, n);
}

namespace {

std::vector<uint8_t> read_file(const std::string &path, bool image)
{
    Stream s;
    open_stream(s, path);
    const Container c = container_of(s.head.data(), s.head.size());
    if (c == Container::Plain || (image && c == Container::Archive))
        return s.rest();
    if (c == Container::Archive)
        throw InputError(fleet_refusal(s.name));
    Feed feed;
    feed.stream = &s;
    ArchivePtr a = open_archive(feed, Format::Raw);
    raw_entry(a.get(), feed.error, s.name);
    Bytes out = entry_data(a.get(), feed.error, s.name, {}, kHead);
    if (!image && container_of(out.data(), out.size()) == Container::Archive)
        throw InputError(fleet_refusal(s.name));
    return entry_data(a.get(), feed.error, s.name, std::move(out));
}

}  // namespace

std::vector<uint8_t> read_machine_file(const std::string &path) { return read_file(path, false); }

std::vector<uint8_t> read_image_file(const std::string &path) { return read_file(path, true); }

namespace {

// Hard links: a tar archive stores a file with several names once, and each
// later name as a link to the first. The bytes of the members read last are
// kept, up to kLinkedBytes, for the links that follow them (GNU tar of a
// tree of copies: one member and thousands of links to it); a link whose
// target is no longer kept is served by reading the archive again, up to the
// target, when it is a file; a stream cannot be read again.
constexpr size_t kLinkedBytes = 16 << 20;

struct KeptMembers {
    std::map<std::string, Bytes> bytes;  // by the name the archive gives
    std::deque<std::string> order;       // oldest first
    size_t total = 0;

    void keep(const std::string &name, const Bytes &b)
    {
        if (b.size() > kLinkedBytes)
            return;
        auto [at, added] = bytes.try_emplace(name, b);
        if (!added) {
            total -= at->second.size();
            at->second = b;
        } else {
            order.push_back(name);
        }
        total += b.size();
        while (total > kLinkedBytes && !order.empty()) {
            const auto old = bytes.find(order.front());
            if (old != bytes.end()) {
                total -= old->second.size();
                bytes.erase(old);
            }
            order.pop_front();
        }
    }
    const Bytes *find(const std::string &name) const
    {
        const auto at = bytes.find(name);
        return at == bytes.end() ? nullptr : &at->second;
    }
};

// Stops a second reading of an archive once the member it looks for is read.
struct Found {};

// again: a second reading, for a link's target, which passes over the links.
void members_of(const std::string &path, const std::function<void(Member &)> &on_member,
                const std::function<void(const InputError &)> &on_error_of, bool listed_regular, bool again)
{
    // Each error belongs to the member it names, or to the input (its name
    // made when an error needs it: most files have none).
    std::string source;
    auto on_error = [&](const std::string &message, std::vector<std::string> quoted = {}) {
        InputError e(message);
        e.source = source.empty() ? display(path) : source;
        e.quoted = std::move(quoted);
        on_error_of(e);
    };
    Stream s;
    Member m;
    try {
        open_stream(s, path, listed_regular);
        if (container_of(s.head.data(), s.head.size()) == Container::Plain) {
            m.name = std::move(s.name);  // an error after this is the input's: display(path)
            m.bytes = s.rest();
        }
    } catch (const InputError &e) {
        on_error(e.what());
        return;
    } catch (const std::bad_alloc &) {
        on_error(out_of_memory(s.name.empty() ? display(path) : s.name));
        return;
    }
    if (!m.name.empty()) {
        on_member(m);
        return;
    }

    Feed feed;
    feed.stream = &s;
    ArchivePtr a, outer;
    std::unique_ptr<StreamDecoder> decoder;
    Inner inner;
    std::optional<Member> single;
    const std::string *stream_error = &feed.error;  // the error that ends the archive's bytes
    try {
        if (container_of(s.head.data(), s.head.size()) == Container::Archive) {
            a = open_archive(feed, Format::Archive);
        } else {
            // Compressed: a machine or a tar archive by what it holds, the
            // machine's anchors first (an F-segment image zero for its first
            // KiB is no empty tar).
            const uint8_t *h = s.head.data();
            const size_t hn = s.head.size();
            if (hn >= 2 && h[0] == 0x1f && h[1] == 0x8b)
                decoder = StreamDecoder::open(StreamDecoder::Gzip, s);
            else if (hn >= 6 && std::memcmp(h, "\xfd" "7zXZ\0", 6) == 0)
                decoder = StreamDecoder::open(StreamDecoder::Xz, s);
            Bytes head;
            if (decoder) {
                head = decoded(*decoder, s.name, {}, kHead);
            } else {
                outer = open_archive(feed, Format::Raw);
                raw_entry(outer.get(), feed.error, s.name);
                head = entry_data(outer.get(), feed.error, s.name, {}, kHead);
            }
            if (container_of(head.data(), head.size()) != Container::Archive) {
                single.emplace();
                single->name = s.name;
                single->bytes = decoder ? decoded(*decoder, s.name, std::move(head))
                                        : entry_data(outer.get(), feed.error, s.name, std::move(head));
            } else {
                inner.outer = outer.get();
                inner.decoder = decoder.get();
                inner.name = s.name;
                inner.head = std::move(head);
                inner.stream_error = &feed.error;
                a = new_archive(s.name, Format::Archive);
                if (lib().read_open(a.get(), &inner, nullptr, inner_read, nullptr) != ARCHIVE_OK)
                    throw InputError(inner.error.empty() ? s.name + ": " + error_of(a.get()) : inner.error);
                stream_error = &inner.error;
            }
        }
    } catch (const InputError &e) {
        on_error(e.what());
        return;
    } catch (const std::bad_alloc &) {
        on_error(out_of_memory(s.name));
        return;
    }
    if (single) {  // a compressed file holding one machine
        on_member(*single);
        return;
    }
    size_t members = 0;
    KeptMembers kept;        // for the hard links to come
    std::string last;        // the last member read whole
    size_t damaged = 0;      // headers passed over as damaged
    // A damaged archive is said once, naming where it went wrong; libarchive
    // looks for the next good header, and what it finds is read.
    auto say_damage = [&](const std::string &why, const std::string &then, const std::string &cut = {}) {
        source = s.name;
        on_error(s.name + ": " + why + (last.empty() ? " before its first member" : " after member " + last) + "; " +
                     then,
                 {last, cut});
    };
    for (;;) {
        source = s.name;
        archive_entry *e;
        int r = lib().read_next_header(a.get(), &e);
        if (r == ARCHIVE_EOF)
            break;
        if (r == ARCHIVE_RETRY) {
            if (damaged++ == 0)
                say_damage(reason(archive_problem(a.get(), *stream_error, s.name), s.name),
                           "reading on at the next good header");
            continue;
        }
        if (r < ARCHIVE_WARN) {
            say_damage(reason(archive_problem(a.get(), *stream_error, s.name), s.name), "the archive ends there");
            return;
        }
        const char *p = lib().entry_pathname(e);
        const std::string name = s.name + ":" + (p ? p : "");
        source = name;
        const char *target = lib().entry_hardlink(e);
        if (target && !(lib().entry_size_is_set(e) && lib().entry_size(e) > 0)) {
            // A link that carries no bytes of its own: its target's, which came before it.
            members++;
            if (again)
                continue;
            Member mem;
            mem.name = name;
            if (const Bytes *b = kept.find(target)) {
                mem.bytes = *b;
            } else if (s.regular && path != kStdin) {
                const std::string wanted = s.name + ":" + target;
                std::optional<Bytes> found;
                try {
                    members_of(
                        path,
                        [&](Member &m) {
                            if (m.name == wanted) {
                                found = std::move(m.bytes);
                                throw Found{};
                            }
                        },
                        [](const InputError &) {}, false, true);
                } catch (const Found &) {
                }
                if (!found) {
                    on_error(name + ": a hard link to " + target + ", which the archive holds no readable member of", {target});
                    continue;
                }
                mem.bytes = std::move(*found);
                kept.keep(target, mem.bytes);
            } else {
                on_error(name + ": a hard link to " + target + ", read more than " + std::to_string(kLinkedBytes >> 20) +
                         " MiB before it in a stream that cannot be read again; name the archive as a file, or make "
                         "it with --hard-dereference",
                         {target});
                continue;
            }
            last = p ? p : "";
            on_member(mem);
            continue;
        }
        const mode_t type = lib().entry_filetype(e);
        if (type == AE_IFDIR)
            continue;
        members++;
        if (type != AE_IFREG) {
            on_error(name + ": " + (type == AE_IFLNK ? "a symbolic link" : "not a regular file") +
                     " in the archive, not a machine");
            continue;
        }
        Member mem;
        mem.name = name;
        try {
            if (lib().entry_size_is_set(e) && uint64_t(lib().entry_size(e)) > kMaxInput)
                throw InputError(too_large(name));
            // The member's size, when the header gives it, is reserved at
            // once: a doubling vector would hold up to twice its bytes.
            Bytes reserved;
            if (lib().entry_size_is_set(e))
                reserved.reserve(size_t(lib().entry_size(e)) + 1);
            mem.bytes = entry_data(a.get(), *stream_error, name, std::move(reserved));
            if (container_of(mem.bytes.data(), mem.bytes.size()) != Container::Plain)
                mem.bytes = decompress(name, mem.bytes);
        } catch (const ReadFailure &err) {  // cut short or damaged here: nothing after it is sure
            say_damage(reason(reason(err.what(), name), s.name),
                       "member " + std::string(p ? p : "") + " is cut short, and the archive ends there", p ? p : "");
            return;
        } catch (const InputError &err) {
            on_error(err.what());
            continue;
        } catch (const std::bad_alloc &) {
            on_error(out_of_memory(name));
            continue;
        }
        last = p ? p : "";
        if (p)
            kept.keep(p, mem.bytes);
        on_member(mem);
    }
    source = s.name;
    if (members == 0 && damaged == 0)
        on_error(s.name + ": an archive holding no file");
}

}  // namespace

void for_each_member(const std::string &path, const std::function<void(Member &)> &on_member,
                     const std::function<void(const InputError &)> &on_error, bool listed_regular)
{
    members_of(path, on_member, on_error, listed_regular, false);
}

}  // namespace dmiscan
