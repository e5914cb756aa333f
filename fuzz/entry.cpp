// libFuzzer's entry point for one target, chosen at build time.
#include "targets.h"

#ifndef DMI_FUZZ_TARGET
#error "DMI_FUZZ_TARGET names the target function"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::DMI_FUZZ_TARGET(data, size);
}
