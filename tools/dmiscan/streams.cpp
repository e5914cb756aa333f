#include "streams.h"

#include <sys/stat.h>
#include <unistd.h>

#include <streambuf>

#include "fleet/fleet.h"

namespace dmiscan {

namespace {

// A stream buffer with no bytes of its own: everything goes on to a
// PieceBuf as it is written.
class ThroughBuf : public std::streambuf {
public:
    explicit ThroughBuf(PieceBuf &to) : to_(to) {}

protected:
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        to_.put({&ch, 1});
        return to_.error() ? traits_type::eof() : c;
    }
    std::streamsize xsputn(const char *s, std::streamsize n) override
    {
        to_.put({s, size_t(n)});
        return to_.error() ? 0 : n;
    }
    int sync() override { return to_.flush() ? 0 : -1; }

private:
    PieceBuf &to_;
};

// Whether stdout's and stderr's lines can meet; when unsure, yes.
bool outputs_meet()
{
    struct stat out, err;
    if (fstat(STDOUT_FILENO, &out) != 0 || fstat(STDERR_FILENO, &err) != 0 || isatty(STDERR_FILENO))
        return true;
    if (S_ISCHR(err.st_mode))
        return false;  // a device other than a terminal (/dev/null)
    return out.st_dev == err.st_dev && out.st_ino == err.st_ino;
}

}  // namespace

std::ostream &out()
{
    // Never destroyed: stdout_pieces() is written at exit.
    static std::ostream *s = new std::ostream(new ThroughBuf(*stdout_pieces()));
    return *s;
}

std::ostream &err()
{
    static PieceBuf *pieces = new PieceBuf(STDERR_FILENO);
    static std::ostream *s = [] {
        auto *e = new std::ostream(new ThroughBuf(*pieces));
        if (outputs_meet()) {
            e->tie(&out());
            e->setf(std::ios::unitbuf);
        }
        return e;
    }();
    static const struct AtExit {
        ~AtExit() { pieces->flush(); }
    } at_exit;
    return *s;
}

}  // namespace dmiscan
