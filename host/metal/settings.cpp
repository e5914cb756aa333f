/* Bare-metal host: the images' settings, read from their "key=value" words. */
#include "internal.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The span carries no terminator, so both ends are tested: "past" matches only those four
// characters, not "pas" or "pasts".
bool span_is(const char *s, unsigned long len, const char *word)
{
    unsigned long i = 0;
    for (; i < len && word[i]; i++)
        if (s[i] != word[i])
            return false;
    return i == len && !word[i];
}

void refuse(const char *where, const char *what, const char *s, unsigned long len, const char *tail)
{
    metal::console_puts(where);
    metal::console_puts(": ");
    metal::console_puts(what);
    metal::console_puts(" '");
    metal::console_span(s, len);
    metal::console_puts("'");
    metal::console_puts(tail);
    metal::console_puts("\n");
}

// One word; false when it was refused (and named).
bool apply_word(metal_settings &set, const char *w, unsigned long len, const char *where, const char *tail)
{
    unsigned long eq = 0;
    while (eq < len && w[eq] != '=')
        eq++;
    // Meaningful only when eq < len, so both branches test that first. In "metal_guard=past" len
    // is 16 and eq is 11, which makes vlen 4.
    const char *value = w + eq + 1;
    const unsigned long vlen = eq < len ? len - eq - 1 : 0;
    if (eq < len && span_is(w, eq, "acpi_force")) {
        if (span_is(value, vlen, "0") || span_is(value, vlen, "1")) {
            // The match above proved the value is one character long, so its first character
            // decides.
            set.acpi_force = value[0] == '1';
            return true;
        }
        refuse(where, "acpi_force takes 0 or 1, not", value, vlen, tail);
        return false;
    }
    if (eq < len && span_is(w, eq, "metal_guard")) {
        static const struct {
            const char *name;
            int kind;
        } kGuards[] = {{"past", METAL_GUARD_PAST}, {"replaced", METAL_GUARD_REPLACED}, {"direct", METAL_GUARD_DIRECT}};
        for (const auto &g : kGuards)
            if (span_is(value, vlen, g.name)) {
                set.guard_test = g.kind;
                return true;
            }
        refuse(where, "metal_guard takes past, replaced or direct, not", value, vlen, tail);
        return false;
    }
    // An unknown key and a word without '=' both end here, so the message quotes the whole word.
    refuse(where, "unknown setting", w, len, tail);
    return false;
}

}  // namespace

// Returns how many words were refused. A refusal neither stops the scan nor undoes earlier words,
// and a repeated key keeps its last accepted value.
extern "C" int metal_read_settings(metal_settings *set, const char *text, unsigned long len, bool_t skip_path,
                                   const char *where, const char *tail)
{
    int refused = 0;
    bool first = true;
    for (unsigned long i = 0; i < len;) {
        if (is_blank(text[i])) {
            i++;
            continue;
        }
        if (text[i] == '#') {
            while (i < len && text[i] != '\n')
                i++;
            continue;
        }
        const unsigned long start = i;
        bool has_eq = false;
        // A '#' ends a word even with no blank before it: "acpi_force=1#x" yields "acpi_force=1".
        while (i < len && !is_blank(text[i]) && text[i] != '#')
            has_eq |= text[i++] == '=';
        // Only the first word can pass as a path, and only without '='; a setting in that place is
        // still applied.
        const bool path = first && skip_path && !has_eq;
        first = false;
        if (!path && !apply_word(*set, text + start, i - start, where, tail))
            refused++;
    }
    return refused;
}
