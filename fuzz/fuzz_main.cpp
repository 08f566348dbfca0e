// libFuzzer entry point (built with clang and VARNIX_FUZZ only).
#include "fuzz/fuzz_load.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) { return FuzzLoad(Data, Size); }
