/*
 * Converts UTF-16 to the default code page with ICU in two passes, one to measure and one to
 * write, into a malloc buffer that zuFree releases.
 */
#include "vantreo/system/zu.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include <cstdlib>

char* utf16_to_lcp(const char16_t* text, std::int32_t length)
{
    if (text == nullptr) return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    UConverter* conv = ucnv_open(nullptr, &status);  // the default (local) code page
    if (U_FAILURE(status)) return nullptr;
    // Characters the code page cannot show are substituted; malformed UTF-16 (a lone
    // surrogate) ends the conversion with an error.
    ucnv_setFromUCallBack(conv, UCNV_FROM_U_CALLBACK_SUBSTITUTE, UCNV_SUB_STOP_ON_ILLEGAL,
                          nullptr, nullptr, &status);
    if (U_FAILURE(status)) {
        ucnv_close(conv);
        return nullptr;
    }
    // With no target buffer ICU only counts the bytes, without the terminator, and reports an
    // overflow for non-empty text; that status is expected here.
    const std::int32_t needed = ucnv_fromUChars(conv, nullptr, 0, text, length, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
        ucnv_close(conv);
        return nullptr;
    }
    // ICU calls return at once on a failed status, so the overflow must be cleared before the
    // second pass.
    status = U_ZERO_ERROR;
    char* out = static_cast<char*>(std::malloc(static_cast<std::size_t>(needed) + 1));
    if (out == nullptr) {
        ucnv_close(conv);
        return nullptr;
    }
    ucnv_fromUChars(conv, out, needed + 1, text, length, &status);
    ucnv_close(conv);
    if (U_FAILURE(status)) {
        std::free(out);
        return nullptr;
    }
    out[needed] = '\0';
    return out;
}

void zuFree(void* buffer) { std::free(buffer); }
