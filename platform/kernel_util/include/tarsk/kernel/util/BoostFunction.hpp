#pragma once
// boost/function.hpp for the library's headers. Copying a boost::function copies its whole
// small-object buffer, also the unused part; Boost silences GCC's -Wmaybe-uninitialized for
// that copy, but GCC 12 and later report it as -Wuninitialized wherever it is inlined into a
// caller. The warning is silenced for Boost's code only (the setting follows the source
// location of the copy), so that the build shows the project's own warnings.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/function.hpp>
#pragma GCC diagnostic pop
#else
#include <boost/function.hpp>
#endif
