// Sets an environment variable for one scope, for the tests of what the
// tool does where TMPDIR (or another variable) points.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

struct EnvGuard {
    std::string name;
    std::optional<std::string> old;
    EnvGuard(const char *n, const std::string &value) : name(n)
    {
        if (const char *v = std::getenv(n))
            old = v;
        setenv(n, value.c_str(), 1);
    }
    ~EnvGuard()
    {
        if (old)
            setenv(name.c_str(), old->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};
