#pragma once
// The classic ("C") locale, for reading numbers with a decimal point whatever the process locale
// says (an operator's LC_NUMERIC with a comma must not turn "2.5" into 2). Made on first use and
// never freed. Header-only, so that code built without the library (the simulator's runtime and
// its fuzz target) reads numbers the same way; target sw_clocale carries just this header.

#include <locale.h>
#include <stdlib.h>

namespace SwCLocale {

inline locale_t get() {
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return cLocale;
}

// strtod in the classic locale.
inline double strtod(const char* text, char** end) {
    return strtod_l(text, end, get());
}

}  // namespace SwCLocale
