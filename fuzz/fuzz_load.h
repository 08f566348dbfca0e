#pragma once
// Body of the loader fuzz harness, shared by the libFuzzer entry point and the replay program.
#include <cstddef>
#include <cstdint>

// Loads Data through the load/save component with the format found by content. Always answers 0.
int FuzzLoad(const uint8_t* Data, size_t Size);
