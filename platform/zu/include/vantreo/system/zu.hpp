#pragma once
// Text conversion helpers of the platform library.
#include <cstdint>

#include "vantreo/system/Export.hpp"

// Converts NUL-terminated (length -1) or counted UTF-16 text to the process's local code page.
// Returns a new NUL-terminated buffer that the caller frees with zuFree, or null when the text
// is not valid UTF-16 or the conversion fails.
ZU_API char* utf16_to_lcp(const char16_t* text, std::int32_t length);

// Releases a buffer returned by utf16_to_lcp; null is ignored.
ZU_API void zuFree(void* buffer);
